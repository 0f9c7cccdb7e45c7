// The protected form of a password in the suite's own settings files.
//
// Stored form: "TYXSB1:" followed by base64 of a 24-byte nonce and the libsodium secretbox of
// the password. The 32-byte key is read from the key file: $TYX_SECRET_KEY when set, otherwise
// "secret.key" beside TYX.ini. The key file is created (mode 0600) the first time a password is
// protected.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view protectedPasswordPrefix = "TYXSB1:";

// The directory of TYX.ini and of the key file: $TYX_SYSCONFDIR, or the built-in default.
std::string systemSettingsDirectory();

// Path of the key file.
std::string secretKeyPath();

// The stored form of `password`. False, with `stored` unchanged, when no key can be read or
// created; `problem` (when given) then says why, in the operator's words (for example that the
// key file's directory does not exist).
bool protectPassword(std::string_view password, std::string& stored,
                     std::string* problem = nullptr);

// The password a stored value stands for: the decrypted password, or the value itself when it
// does not carry the prefix or does not decrypt with the key (a password typed in by hand). A
// value in the protected form whose key file cannot be read gives "" and a log line that names
// the key file (never the value).
std::string unprotectPassword(std::string_view stored);
