// The comparison of a conditional query, shared by the run-length counts and the conditional
// mean so that both sides agree on every value, NaN included (it never satisfies).
#ifndef KELVA_CORE_COMPARE_H
#define KELVA_CORE_COMPARE_H

#include "kelva.h"

namespace kelva {

inline bool cmp_holds(double v, kelva_cmp_t op, double threshold) {
  switch (op) {
    case KELVA_CMP_GT:
      return v > threshold;
    case KELVA_CMP_GTE:
      return v >= threshold;
    case KELVA_CMP_LT:
      return v < threshold;
    case KELVA_CMP_LTE:
      return v <= threshold;
    case KELVA_CMP_EQ:
      return v == threshold;
  }
  return false;  // an operator outside the enumeration selects nothing
}

}  // namespace kelva

#endif  // KELVA_CORE_COMPARE_H
