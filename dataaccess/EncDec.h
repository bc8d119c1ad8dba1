#pragma once

#include <QString>

// The program's string cipher. A text is taken as its code page 936 bytes; each byte is combined by
// exclusive or with the key (repeated from its start) and written as two upper-case hex digits.
// The connection settings store uses SettingsCipherKey(); other stores bring keys of their own.

QString EncryptStr(const QString& text, const QString& key);
// Reads the hex text in pairs (a trailing single character is ignored; a character that is not a
// hex digit counts as 0) and gives back the text.
QString DecryptStr(const QString& hexText, const QString& key);
// The value of a hex text, most significant digit first; other characters count as 0; "" is 0.
int HexValue(const QString& text);

// The key of the connection settings store, also used for passwords and connect descriptors.
QString SettingsCipherKey();
