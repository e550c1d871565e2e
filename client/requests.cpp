// Pending requests by packet identifier. Identifiers go round in order rather than reusing the
// lowest free one, so an answer that arrives late for a request already settled (timed out, or
// failed by a loss) is unlikely to meet a new request under the same identifier.
#include "requests.h"

#include <utility>

namespace mqtt {

std::optional<uint16_t> Requests::add(Kind kind, const Token& token) {
  for (unsigned tries = 0; tries < 65535; ++tries) {
    uint16_t id = nextId_;
    nextId_ = nextId_ == 65535 ? 1 : static_cast<uint16_t>(nextId_ + 1);
    if (pending_.emplace(id, Entry{kind, token, std::nullopt}).second) return id;
  }
  return std::nullopt;
}

void Requests::setDeadline(uint16_t id, const Token& token, Clock::time_point deadline) {
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second.token == token) it->second.deadline = deadline;
}

bool Requests::take(uint16_t id, const Token& token) {
  auto it = pending_.find(id);
  if (it == pending_.end() || !(it->second.token == token)) return false;
  pending_.erase(it);
  return true;
}

std::optional<Token> Requests::take(uint16_t id, Kind kind) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.kind != kind) return std::nullopt;
  Token token = std::move(it->second.token);
  pending_.erase(it);
  return token;
}

std::vector<Token> Requests::takeAll(std::optional<Kind> kind) {
  std::vector<Token> taken;
  std::erase_if(pending_, [&](auto& entry) {
    if (kind && entry.second.kind != *kind) return false;
    taken.push_back(entry.second.token);
    return true;
  });
  return taken;
}

std::vector<Token> Requests::takeExpired(Clock::time_point now) {
  std::vector<Token> taken;
  std::erase_if(pending_, [&](auto& entry) {
    if (!entry.second.deadline || *entry.second.deadline > now) return false;
    taken.push_back(entry.second.token);
    return true;
  });
  return taken;
}

}  // namespace mqtt
