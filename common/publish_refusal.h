// The line an agent writes when a publish is refused for good: what was
// refused, in words, and how many more of its kind went without a line.
//
// A peer may make an agent refuse one publish per request it sends (a
// topic the library will not take, say), so the lines are paced: the first
// refusal of a kind gets a line at once, later ones of that kind at most one
// line per kQuietUs, which counts the refusals since the last line of the
// kind. The kind is the library's result. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace publish_refusal {

constexpr uint64_t kQuietUs = 60000000;
// The longest part of a topic a line shows.
constexpr std::size_t kTopicShown = 80;

// The reason in words: "invalid topic" (empty, a wildcard, too long),
// "topic not UTF-8" (malformed, or a control character), "payload too
// large", else the library's own words.
std::string reason(int rc);
// The topic as a line may show it: at most kTopicShown bytes, each byte
// outside printable ASCII as '?'.
std::string shown_topic(const char *topic);
// The line for this refusal (no newline), e.g. "publish refused (invalid
// topic): bad/+" or "... bad/+, 12 more since the last line"; empty when
// it only counts toward the next line of its kind.
std::string line(const char *topic, int rc);
// Forgets every kind (tests).
void forget();

}  // namespace publish_refusal
