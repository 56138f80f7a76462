/*
 * Turns the draws of a Mersenne Twister, whose sequence for a given seed the standard fixes, into
 * strings of exactly the size asked for, as words or as raw bytes.
 */
#include "tests/support/sample_data.h"

#include <random>
#include <string_view>

namespace tovi::fs::test {
namespace {

// The commoner a word, the earlier it stands.
// clang-format off
constexpr std::string_view kWords[] = {
    "the", "of", "and", "to", "a", "in", "that", "is", "was", "for", "it", "with", "as", "on", "be",
    "at", "by", "this", "had", "not", "are", "but", "from", "or", "have", "they", "which", "one",
    "were", "all", "there", "would", "their", "when", "will", "more", "about", "into", "could",
    "other", "time", "these", "first", "people", "through", "before", "between", "because",
    "another", "however", "against", "without", "general", "during", "number", "water", "house",
    "school", "country", "morning", "question", "together", "children", "important", "government",
    "different", "following", "remember", "mountain", "evening", "journey", "window", "letter",
    "garden", "market", "bridge", "harbour", "kitchen", "village", "weather", "history", "distance",
    "carefully", "afterwards", "neighbour", "beginning", "discovered", "particular", "experience",
    "understand", "conversation", "nevertheless", "extraordinary", "circumstances"};
// clang-format on

constexpr uint32_t kMeanSentenceWords = 12;

}  // namespace

std::string SampleText(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    // The first draw limits the second to the front of the list, so the word at index i can come
    // up only when `among` exceeds i. With `among` at 3 the choice is between "the", "of" and
    // "and".
    const size_t among = 1 + random() % std::size(kWords);
    text += kWords[random() % among];
    text += random() % kMeanSentenceWords == 0 ? ".\n" : " ";
  }
  // The last word may overshoot, so the text can end inside one: "the of " cut to a size of 5 is
  // "the o".
  text.resize(size);
  return text;
}

std::string SampleNoise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string noise(size, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  return noise;
}

}  // namespace tovi::fs::test
