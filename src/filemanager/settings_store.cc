/*
 * Checks a settings record and fills in its defaults before the backend stores it, and makes
 * random 64-byte keys.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include "filemanager/storage.h"

namespace filemanager {

core::Result<Settings> SettingsStore::Get() { return back_->Get(); }

core::Result<void> SettingsStore::Save(Settings& settings) {
  // Tested before any default is filled in, so a refused record is left unchanged.
  if (settings.Key.empty()) return std::unexpected(ErrEmptyKey);
  if (settings.Defaults.Locale.empty()) settings.Defaults.Locale = "en";
  if (settings.Defaults.ViewMode.empty()) settings.Defaults.ViewMode = "mosaic";
  for (std::string_view event : defaultEvents) {
    // try_emplace keeps a list that is already there; "save" adds an empty "before_save" and
    // "after_save" only where absent.
    settings.Commands.try_emplace("before_" + std::string(event));
    settings.Commands.try_emplace("after_" + std::string(event));
  }
  return back_->Save(settings);
}

core::Result<std::string> GenerateKey() {
  std::string key(64, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return core::Fail(core::ErrorKind::kInternal, text);
  }
  return key;
}

}  // namespace filemanager
