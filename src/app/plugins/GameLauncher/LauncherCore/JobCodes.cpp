/*
 * Writes and reads the leading number of an error text.
 */
#include "JobCodes.h"

#include <cstdlib>

namespace JobCode {

std::string Text(int code) { return std::to_string(code) + "-0-0"; }

long long Family(const std::string& text) {
  // Without a dash the whole text is the head; "-1" has an empty head and gives 0.
  const size_t dash = text.find('-');
  const std::string head = text.substr(0, dash);
  if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoll(head.c_str(), nullptr, 10);
}

bool IsLogin(long long family) { return family == kLoginExpired || family == kLoginRefused; }

}  // namespace JobCode
