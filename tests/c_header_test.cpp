// The public header compiles as C and both languages agree on the records' layout.
#include <gtest/gtest.h>

#include <cstddef>

#include "kelva.h"

extern "C" size_t kelva_c_view(int what);

TEST(PublicHeader, CAndCxxAgreeOnRecordLayout) {
  EXPECT_EQ(kelva_c_view(0), sizeof(kelva_opts_t));
  EXPECT_EQ(kelva_c_view(1), sizeof(kelva_result_t));
  EXPECT_EQ(kelva_c_view(2), sizeof(kelva_file_info_t));
  EXPECT_EQ(kelva_c_view(3), sizeof(kelva_store_opts_t));
  EXPECT_EQ(kelva_c_view(4), offsetof(kelva_opts_t, col_skip));
  EXPECT_EQ(kelva_c_view(5), offsetof(kelva_file_info_t, col_compressed_bytes));
  EXPECT_EQ(kelva_c_view(6), sizeof(kelva_status_t));
  EXPECT_EQ(kelva_c_view(7), 1u);
  EXPECT_EQ(kelva_c_view(8), sizeof(kelva_opts_ex_t));
  EXPECT_EQ(kelva_c_view(9), offsetof(kelva_opts_ex_t, opts));
}

TEST(PublicHeader, RecordFieldsHaveTheirPublishedWidthsAndOrder) {
  EXPECT_EQ(offsetof(kelva_opts_t, epsilon), 0u);
  EXPECT_EQ(offsetof(kelva_opts_t, col_epsilon), 8u);
  EXPECT_EQ(offsetof(kelva_opts_t, block_size), 8u + 64 * 8);
  EXPECT_EQ(offsetof(kelva_result_t, rows_scanned), 16u);
  EXPECT_EQ(offsetof(kelva_opts_ex_t, flags), 4u);
  EXPECT_EQ(offsetof(kelva_opts_ex_t, opts), 8u);
  EXPECT_EQ(sizeof(kelva_result_t), 40u);
  EXPECT_EQ(sizeof(((kelva_file_info_t*)nullptr)->col_names), 64u * 64);
  EXPECT_EQ(sizeof(((kelva_file_info_t*)nullptr)->col_codec), 64u);
}
