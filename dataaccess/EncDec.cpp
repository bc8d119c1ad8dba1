/*
 * Turns text into hex and back by exclusive or with a repeating key over the text's code-page
 * bytes, and parses hex numbers. EncryptStr and DecryptStr both go through KeyByte, so byte
 * position n gets the same key byte in both directions, which makes decryption undo encryption.
 */
#include "EncDec.h"

#include "TextCodec.h"

namespace {
int HexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return 0;
}

// Key byte for a position; an empty key leaves the bytes as they are (no key in the system is empty).
char KeyByte(const QByteArray& key, qsizetype position)
{
    return key.isEmpty() ? char(0) : key.at(position % key.size());
}
} // namespace

QString EncryptStr(const QString& text, const QString& key)
{
    const QByteArray bytes = TextCodec::ToGbk(text);
    const QByteArray keyBytes = TextCodec::ToGbk(key);
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    out.reserve(bytes.size() * 2);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // The cast to unsigned char keeps b within 0 to 255, so b >> 4 is a valid index into
        // digits. Byte 0x41 with key byte 0x01 gives 0x40, written as "40".
        const auto b = static_cast<unsigned char>(bytes.at(i) ^ KeyByte(keyBytes, i));
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 0x0F]);
    }
    return out;
}

QString DecryptStr(const QString& hexText, const QString& key)
{
    const QByteArray keyBytes = TextCodec::ToGbk(key);
    QByteArray bytes;
    bytes.reserve(hexText.size() / 2);
    // The condition i + 1 < size keeps whole pairs only. The key index i / 2 counts bytes, not
    // characters.
    for (qsizetype i = 0; i + 1 < hexText.size(); i += 2) {
        const int value = HexValue(hexText.mid(i, 2));
        bytes.append(static_cast<char>(value ^ static_cast<unsigned char>(KeyByte(keyBytes, i / 2))));
    }
    return TextCodec::FromGbk(bytes);
}

int HexValue(const QString& text)
{
    // Unsigned so that an over-long text wraps instead of overflowing.
    unsigned value = 0;
    for (const QChar c : text)
        value = value * 16u + static_cast<unsigned>(HexDigit(c));
    return static_cast<int>(value);
}

QString SettingsCipherKey()
{
    return QStringLiteral("QwopRk5148936");
}
