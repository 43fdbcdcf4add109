#include "dossar/app/display_check.h"

#include "dsutils/com/display_check.h"

namespace dossar::app {

std::optional<std::string> NoDisplayMessage(const std::function<std::optional<std::string>(const char*)>& env) {
  return dsutils::NoDisplayMessage("dossar", env);
}

}  // namespace dossar::app
