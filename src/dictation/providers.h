// Where the user's own-key services live: the public API origins of Groq, OpenAI and
// Anthropic. Only code can change them (tests point them at stand-ins on 127.0.0.1); no
// setting or page command reaches them.
#pragma once

#include <string>

namespace sorv_lib {

struct ProviderHosts {
  std::string groq = "https://api.groq.com";
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
};

}  // namespace sorv_lib
