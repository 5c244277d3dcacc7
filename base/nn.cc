#include "base/nn.h"

#include <stdexcept>

namespace ksstd {

void ThrowNullNn() { throw std::logic_error("nn_checked nullable is null"); }

}  // namespace ksstd
