#include "platform/json_input.hpp"

#include <string>

#include "platform/errors.hpp"

namespace ferrask::platform {

void throwJsonTooDeep(int maxDepth) {
    throw ValueError("JSON嵌套层数超过上限" + std::to_string(maxDepth));
}

}  // namespace ferrask::platform
