// Topic names and filters: which are sent, which are refused before anything goes out.
#include "topic.h"

#include <gtest/gtest.h>

#include <string>

namespace mqtt {
namespace {

// Shared by both tests. The topic is a std::string, so a row can hold a NUL byte or 65535
// generated characters.
struct Row {
  std::string name;
  std::string topic;
  bool usable;
};

TEST(Topic, FilterRules) {
  // The explicit length 4 keeps the NUL and the byte after it, which a plain literal would lose.
  // The lengths 65535 and 65536 sit on either side of the limit. In "test/#/topic" the "#" level
  // ends at index 6 of 12, so it is not last and is refused.
  const Row rows[] = {
      {"plain", "test/topic", true},
      {"multi-level wildcard alone", "#", true},
      {"multi-level wildcard last", "test/#", true},
      {"single-level wildcard alone", "+", true},
      {"single-level wildcards between", "+/topic/+", true},
      {"empty levels", "/test//topic/", true},
      {"bytes not checked as text", std::string("t\xff\x00t", 4), true},
      {"longest", std::string(65535, 'a'), true},
      {"empty", "", false},
      {"too long", std::string(65536, 'a'), false},
      {"# not last", "test/#/topic", false},
      {"# inside a level", "test/to#", false},
      {"+ inside a level", "test/to+pic", false},
      {"+# as one level", "test/+#", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The check gives an error or nothing, so negating it yields true for a usable topic.
    EXPECT_EQ(!checkTopicFilter(row.topic), row.usable);
  }
  EXPECT_EQ(checkTopicFilter("a/#/b")->text(), "invalid topic filter: a/#/b");
}

// Names are not split into levels: one "+" or "#" anywhere refuses them, even where a filter could
// carry it.
TEST(Topic, NameRules) {
  const Row rows[] = {
      {"plain", "test/topic", true},
      {"empty levels", "/", true},
      {"longest", std::string(65535, 'a'), true},
      {"empty", "", false},
      {"too long", std::string(65536, 'a'), false},
      {"multi-level wildcard", "test/#", false},
      {"single-level wildcard", "test/+", false},
      {"wildcard inside a level", "te+st", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!checkTopicName(row.topic), row.usable);
  }
  EXPECT_EQ(checkTopicName("a/+")->text(),
            "invalid topic: wildcards are not allowed in a topic name: a/+");
}

}  // namespace
}  // namespace mqtt
