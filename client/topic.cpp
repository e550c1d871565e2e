// Topic name and filter rules. The encoding of the text is not checked: topics travel byte for
// byte, as received and as given.
#include "topic.h"

#include <string_view>

namespace mqtt {

std::optional<Error> checkTopicFilter(const std::string& filter) {
  if (filter.empty()) return Error("invalid topic filter: empty");
  if (filter.size() > 65535) return Error("invalid topic filter: longer than 65535 bytes");
  size_t levelStart = 0;
  for (size_t i = 0; i <= filter.size(); ++i) {
    if (i == filter.size() || filter[i] == '/') {
      std::string_view level(filter.data() + levelStart, i - levelStart);
      bool wild = level.find_first_of("+#") != std::string_view::npos;
      if (wild && level.size() != 1) return Error("invalid topic filter: " + filter);
      if (level == "#" && i != filter.size()) return Error("invalid topic filter: " + filter);
      levelStart = i + 1;
    }
  }
  return std::nullopt;
}

std::optional<Error> checkTopicName(const std::string& topic) {
  if (topic.empty()) return Error("invalid topic: empty");
  if (topic.size() > 65535) return Error("invalid topic: longer than 65535 bytes");
  if (topic.find_first_of("+#") != std::string::npos) {
    return Error("invalid topic: wildcards are not allowed in a topic name: " + topic);
  }
  return std::nullopt;
}

}  // namespace mqtt
