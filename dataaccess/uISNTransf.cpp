/*
 * Converts Chinese text between simplified and traditional script, for text passed between client
 * and server. Text conversion uses the ICU transforms Hant-Hans and Hans-Hant; each is created on
 * first use and shared behind a mutex. The byte routines decode Big5 or GBK through TextCodec,
 * transliterate, re-encode, and keep any bytes after the effective length. Each direction method
 * of TISNTransf converts only when the client and server scripts differ, and returns 0 when it
 * converted and 1 when the scripts match. ConvertText uses those text methods for a TISNTransf and
 * the byte interface for any other IISNTransf.
 */
#include "uISNTransf.h"

#include "TextCodec.h"

#include <memory>
#include <mutex>
#include <unicode/translit.h>
#include <unicode/unistr.h>

namespace {
// Any id other than Hans-Hant uses the simplified slot. If creation fails, the slot is left empty,
// so the next call tries again.
QString Transliterate(const char* id, const QString& text)
{
    if (text.isEmpty())
        return text;
    static std::mutex lock;
    static std::unique_ptr<icu::Transliterator> toTrad;
    static std::unique_ptr<icu::Transliterator> toSimp;
    std::lock_guard<std::mutex> guard(lock); // ICU transliterators are not thread-safe
    auto& t = (qstrcmp(id, "Hans-Hant") == 0) ? toTrad : toSimp;
    if (!t) {
        UErrorCode status = U_ZERO_ERROR;
        t.reset(icu::Transliterator::createInstance(icu::UnicodeString(id), UTRANS_FORWARD, status));
        if (U_FAILURE(status)) {
            t.reset();
            throw std::runtime_error(std::string("cannot create transliterator ") + id);
        }
    }
    // The QString's UTF-16 units are passed as they are, and the length is counted in units, so
    // surrogate pairs are kept.
    icu::UnicodeString u(reinterpret_cast<const UChar*>(text.utf16()), text.size());
    t->transliterate(u);
    return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

// A buffer is zero-terminated: a length of 0 or less means up to the first zero byte.
int EffectiveLength(const QByteArray& buffer, int length)
{
    // Example: for a 10-byte buffer, a length of 4 gives 4 and a length of 20 gives 10; a length
    // of 0 gives 6 if the first zero byte is at index 6, and 10 if there is none.
    if (length > 0)
        return std::min<int>(length, buffer.size());
    const int zero = buffer.indexOf('\0');
    return zero < 0 ? buffer.size() : zero;
}
} // namespace

TISNTransf::TISNTransf()
    : TISNTransf(TextCodec::IsTraditionalLocale() ? scTraditional : scSimplified)
{ }

TISNTransf::TISNTransf(quint8 script)
    : m_client(script)
    , m_server(script)
{ }

QString TISNTransf::ToSimplified(const QString& text)
{
    return Transliterate("Hant-Hans", text);
}

QString TISNTransf::ToTraditional(const QString& text)
{
    return Transliterate("Hans-Hant", text);
}

bool TISNTransf::Big5ToGbkSimplified(QByteArray& buffer, int length)
{
    try {
        const int n = EffectiveLength(buffer, length);
        if (n == 0)
            return true;
        const QString simplified = ToSimplified(TextCodec::FromBig5(buffer.left(n)));
        // The buffer can change size because the new encoding may use a different number of bytes;
        // the rest of the buffer, terminator included, is appended unchanged.
        buffer = TextCodec::ToGbk(simplified) + buffer.mid(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TISNTransf::GbkToBig5Traditional(QByteArray& buffer, int length)
{
    try {
        const int n = EffectiveLength(buffer, length);
        if (n == 0)
            return true;
        const QString traditional = ToTraditional(TextCodec::FromGbk(buffer.left(n)));
        buffer = TextCodec::ToBig5(traditional) + buffer.mid(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// 0 means the scripts differ and a byte conversion was attempted, whatever that conversion
// returned; 1 means the scripts match and the buffer is untouched.
int TISNTransf::ConvertToClient(QByteArray& buffer, int length)
{
    if (m_client == scSimplified && m_server == scTraditional) {
        Big5ToGbkSimplified(buffer, length);
        return 0;
    }
    if (m_client == scTraditional && m_server == scSimplified) {
        GbkToBig5Traditional(buffer, length);
        return 0;
    }
    return 1;
}

int TISNTransf::ConvertToServer(QByteArray& buffer, int length)
{
    if (m_client == scSimplified && m_server == scTraditional) {
        GbkToBig5Traditional(buffer, length);
        return 0;
    }
    if (m_client == scTraditional && m_server == scSimplified) {
        Big5ToGbkSimplified(buffer, length);
        return 0;
    }
    return 1;
}

// Unlike the byte routines, these let an exception from creating a transliterator reach the
// caller.
int TISNTransf::TextToClient(QString& text) const
{
    if (m_client == scSimplified && m_server == scTraditional) {
        text = ToSimplified(text);
        return 0;
    }
    if (m_client == scTraditional && m_server == scSimplified) {
        text = ToTraditional(text);
        return 0;
    }
    return 1;
}

int TISNTransf::TextToServer(QString& text) const
{
    if (m_client == scSimplified && m_server == scTraditional) {
        text = ToTraditional(text);
        return 0;
    }
    if (m_client == scTraditional && m_server == scSimplified) {
        text = ToSimplified(text);
        return 0;
    }
    return 1;
}

QString ConvertText(IISNTransf* converter, const QString& text, bool toServer, bool* converted)
{
    // The flag is reset first, so it is false on every early return.
    if (converted)
        *converted = false;
    if (!converter || text.isEmpty())
        return text;
    if (auto* own = dynamic_cast<TISNTransf*>(converter)) {
        QString t = text;
        if ((toServer ? own->TextToServer(t) : own->TextToClient(t)) != 0)
            return text;
        if (converted)
            *converted = true;
        return t;
    }
    // Another converter works on bytes: encode in the script the text is in, decode in the other.
    const quint8 from = toServer ? converter->GetClientScript() : converter->GetServerScript();
    const quint8 to = toServer ? converter->GetServerScript() : converter->GetClientScript();
    QByteArray bytes = from == TISNTransf::scTraditional ? TextCodec::ToBig5(text) : TextCodec::ToGbk(text);
    const int r =
        toServer ? converter->ConvertToServer(bytes, bytes.size()) : converter->ConvertToClient(bytes, bytes.size());
    // On a non-zero result the original text is returned and the flag stays false.
    if (r != 0)
        return text;
    if (converted)
        *converted = true;
    return to == TISNTransf::scTraditional ? TextCodec::FromBig5(bytes) : TextCodec::FromGbk(bytes);
}
