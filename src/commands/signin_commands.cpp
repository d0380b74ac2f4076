// The browser sign-in commands: start a hand-off in the default browser, or retire the
// pending one. Both run at once on the event loop; the hand-off itself completes later on
// its own thread (cloud/signin.h).
#include "cloud/signin.h"
#include "commands/bodies.h"

namespace sorv_lib::commands {

template <>
struct ArgDecoder<cloud::SigninPage> {
  static std::expected<cloud::SigninPage, std::string> decode(const nlohmann::json& value) {
    static constexpr EnumVariant<cloud::SigninPage> kPages[] = {
        {"signin", cloud::SigninPage::Signin}, {"create", cloud::SigninPage::Create}};
    return decode_enum(value, kPages);
  }
};

template <>
struct ArgDecoder<cloud::SigninProvider> {
  static std::expected<cloud::SigninProvider, std::string> decode(const nlohmann::json& value) {
    static constexpr EnumVariant<cloud::SigninProvider> kProviders[] = {
        {"google", cloud::SigninProvider::Google},
        {"microsoft", cloud::SigninProvider::Microsoft},
        {"apple", cloud::SigninProvider::Apple}};
    return decode_enum(value, kProviders);
  }
};

CommandAnswer command_start_signin(const CommandCall& call) {
  auto args = call.args();
  auto page = args.optional<cloud::SigninPage>("page");
  if (!page) return answer_error(page.error());
  auto provider = args.optional<cloud::SigninProvider>("provider");
  if (!provider) return answer_error(provider.error());
  auto features = account_features(call);
  if (!features) return answer_error(features.error());
  return answer_void(
      cloud::start_signin(**features, page->value_or(cloud::SigninPage::Signin), *provider));
}

CommandAnswer command_cancel_signin(const CommandCall& call) {
  if (call.state->cloud) cloud::cancel_signin(*call.state->cloud);
  return answer_null();
}

}  // namespace sorv_lib::commands
