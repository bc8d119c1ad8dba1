/*
 * Converts between QString and the Windows code pages 936 and 950 through ICU, opening a fresh
 * converter on each call and throwing std::runtime_error whenever ICU reports a failure.
 * IsTraditionalLocale picks the script from a locale. DecodeExternal reads outside files as UTF-8
 * when they carry a byte-order mark and as code page 936 otherwise.
 */
#include "TextCodec.h"

#include <memory>
#include <stdexcept>
#include <unicode/ucnv.h>

namespace {
// The deleter lets unique_ptr close the converter on every return path, including the throws after
// it is opened.
struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const char* name)
{
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open(name, &status));
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot open code page ") + name);
    return c;
}

QByteArray Encode(const char* codepage, const QString& text)
{
    if (text.isEmpty())
        return {};
    auto c = OpenConverter(codepage);
    // The buffer allows four bytes per UTF-16 unit plus slack; truncate then cuts it to the n
    // bytes ICU wrote.
    QByteArray out(text.size() * 4 + 4, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int n = ucnv_fromUChars(
        c.get(), out.data(), out.size(), reinterpret_cast<const UChar*>(text.utf16()), text.size(), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot encode text as ") + codepage);
    out.truncate(n);
    return out;
}

QString Decode(const char* codepage, const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    auto c = OpenConverter(codepage);
    // The buffer allows one UTF-16 unit per input byte plus two; it is truncated afterwards to the
    // n units written.
    QString out(bytes.size() + 2, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int n = ucnv_toUChars(
        c.get(), reinterpret_cast<UChar*>(out.data()), out.size(), bytes.constData(), bytes.size(), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot decode text from ") + codepage);
    out.truncate(n);
    return out;
}
} // namespace

namespace TextCodec {
QByteArray ToGbk(const QString& text)
{
    return Encode("windows-936-2000", text);
}

QString FromGbk(const QByteArray& bytes)
{
    return Decode("windows-936-2000", bytes);
}

QByteArray ToBig5(const QString& text)
{
    return Encode("windows-950-2000", text);
}

QString FromBig5(const QByteArray& bytes)
{
    return Decode("windows-950-2000", bytes);
}

bool IsTraditionalLocale(const QLocale& locale)
{
    if (locale.language() != QLocale::Chinese)
        return false;
    // An explicit script decides first; only a locale with neither script named falls back to the
    // territory, so zh_TW and zh_HK give true and zh_CN or zh_SG give false.
    if (locale.script() == QLocale::TraditionalChineseScript)
        return true;
    if (locale.script() == QLocale::SimplifiedChineseScript)
        return false;
    const auto t = locale.territory();
    return t == QLocale::Taiwan || t == QLocale::HongKong || t == QLocale::Macao;
}

bool IsTraditionalLocale()
{
    return IsTraditionalLocale(QLocale::system());
}

QString DecodeExternal(const QByteArray& bytes)
{
    // The three-byte mark is dropped before the UTF-8 decode.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    return FromGbk(bytes);
}
} // namespace TextCodec
