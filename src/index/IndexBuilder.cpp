#include "index/IndexBuilder.h"

namespace veltaro {

void IndexBuilder::setup() {}

}  // namespace veltaro
