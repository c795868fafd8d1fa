// The public header compiles as C and both languages agree on the records' layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>

#include "kelva.h"

// Each number passed to kelva_c_view picks one size or offset as C computes it, and the first test
// compares it with the same expression evaluated here as C++. The numbers must therefore match the
// switch in c_header_check.c. The later tests tie the version macros to kelva_version() and to one
// another, and pin offsets and sizes as literal numbers, so a layout change that both languages
// share still shows.
extern "C" size_t kelva_c_view(int what);

TEST(PublicHeader, CAndCxxAgreeOnRecordLayout) {
  EXPECT_EQ(kelva_c_view(0), sizeof(kelva_opts_t));
  EXPECT_EQ(kelva_c_view(1), sizeof(kelva_result_t));
  EXPECT_EQ(kelva_c_view(2), sizeof(kelva_file_info_t));
  EXPECT_EQ(kelva_c_view(3), sizeof(kelva_store_opts_t));
  EXPECT_EQ(kelva_c_view(4), offsetof(kelva_opts_t, col_skip));
  EXPECT_EQ(kelva_c_view(5), offsetof(kelva_file_info_t, col_compressed_bytes));
  EXPECT_EQ(kelva_c_view(6), sizeof(kelva_status_t));
  EXPECT_EQ(kelva_c_view(7), sizeof(kelva_coltype_t));
  EXPECT_EQ(kelva_c_view(8), sizeof(kelva_cmp_t));
  // 9 has no case of its own, so it reaches the default branch, which gives 1 only when the status
  // text and version checks made from C both hold.
  EXPECT_EQ(kelva_c_view(9), 1u);
  EXPECT_EQ(kelva_c_view(10), sizeof(kelva_opts_ex_t));
  EXPECT_EQ(kelva_c_view(11), offsetof(kelva_opts_ex_t, opts));
}

// Any int a C caller passes is a valid value of a public enumeration in C++.
static_assert(std::is_same_v<std::underlying_type_t<kelva_status_t>, int>);
static_assert(std::is_same_v<std::underlying_type_t<kelva_coltype_t>, int>);
static_assert(std::is_same_v<std::underlying_type_t<kelva_cmp_t>, int>);

TEST(PublicHeader, VersionMacrosAgreeWithTheLibrary) {
  EXPECT_EQ(kelva_version(), static_cast<unsigned>(KELVA_VERSION_NUMBER));
  // Version 1.2.3 would give 10203.
  EXPECT_EQ(KELVA_VERSION_NUMBER,
            KELVA_VERSION_MAJOR * 10000 + KELVA_VERSION_MINOR * 100 + KELVA_VERSION_PATCH);
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", KELVA_VERSION_MAJOR, KELVA_VERSION_MINOR,
                KELVA_VERSION_PATCH);
  EXPECT_EQ(std::string(text), KELVA_VERSION_STRING);
}

TEST(PublicHeader, RecordFieldsHaveTheirPublishedWidthsAndOrder) {
  EXPECT_EQ(offsetof(kelva_opts_t, epsilon), 0u);
  EXPECT_EQ(offsetof(kelva_opts_t, col_epsilon), 8u);
  EXPECT_EQ(offsetof(kelva_opts_t, block_size), 8u + 64 * 8);
  EXPECT_EQ(offsetof(kelva_result_t, rows_scanned), 16u);
  EXPECT_EQ(offsetof(kelva_opts_ex_t, flags), 4u);
  EXPECT_EQ(offsetof(kelva_opts_ex_t, opts), 8u);
  EXPECT_EQ(sizeof(kelva_result_t), 40u);
  // sizeof does not evaluate its operand, so the null pointer is never dereferenced.
  EXPECT_EQ(sizeof(((kelva_file_info_t*)nullptr)->col_names), 64u * 64);
  EXPECT_EQ(sizeof(((kelva_file_info_t*)nullptr)->col_codec), 64u);
}
