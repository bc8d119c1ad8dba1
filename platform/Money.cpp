/*
 * Implements fixed-point decimal money on a 64-bit raw count scaled by Scale, with four fraction
 * digits, plus parsing from text and formatting to text. Products and quotients are widened to 128
 * bits and brought back to scale by RoundDiv, which rounds halves away from zero; parsing and
 * conversion from double round the same way.
 */
#include "Money.h"

#include <cmath>
#include <stdexcept>

namespace {
// After moving the sign to the numerator, a remainder of at least half the divisor moves the
// quotient one step away from zero: 7/2 gives 4 and -7/2 gives -4.
qint64 RoundDiv(__int128 num, __int128 den)
{
    if (den < 0) {
        num = -num;
        den = -den;
    }
    __int128 q = num / den;
    __int128 r = num % den;
    if (2 * (r < 0 ? -r : r) >= den)
        q += num < 0 ? -1 : 1;
    return static_cast<qint64>(q);
}
} // namespace

TMoney TMoney::FromDouble(double v)
{
    // llround rounds the scaled value with halves away from zero.
    return FromRaw(std::llround(v * Scale));
}

bool TMoney::TryParse(const QString& text, TMoney& out)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    int i = 0;
    bool negative = false;
    if (t[0] == u'-' || t[0] == u'+') {
        negative = t[0] == u'-';
        ++i;
    }
    __int128 whole = 0;
    int digits = 0;
    for (; i < t.size() && t[i].isDigit(); ++i, ++digits) {
        whole = whole * 10 + (t[i].unicode() - u'0');
        // Fails as soon as the whole part passes this cap, before further digits can grow it.
        if (whole > (__int128)922337203685477LL)
            return false;
    }
    __int128 frac = 0;
    int fracDigits = 0;
    bool roundUp = false;
    if (i < t.size() && t[i] == u'.') {
        ++i;
        for (; i < t.size() && t[i].isDigit(); ++i, ++digits) {
            // Only four fraction digits are kept; the fifth decides rounding and later ones are
            // read but ignored, so "1.23456" becomes 1.2346 and "1.99995" carries to 2.
            if (fracDigits < 4) {
                frac = frac * 10 + (t[i].unicode() - u'0');
                ++fracDigits;
            } else if (fracDigits == 4) {
                roundUp = t[i].unicode() >= u'5';
                ++fracDigits;
            }
        }
    }
    // Fails on trailing characters and on a text without any digit, such as "-" or "."; "5." and
    // ".5" both pass.
    if (i != t.size() || digits == 0)
        return false;
    // Pads a short fraction to four digits: ".5" gives frac 5000.
    for (int k = std::min(fracDigits, 4); k < 4; ++k)
        frac *= 10;
    __int128 raw = whole * Scale + frac + (roundUp ? 1 : 0);
    out = FromRaw(static_cast<qint64>(negative ? -raw : raw));
    return true;
}

QString TMoney::ToFixedString() const
{
    const qint64 a = m_raw < 0 ? -m_raw : m_raw;
    QString s = QString::number(a / Scale) + u'.' + QStringLiteral("%1").arg(a % Scale, 4, 10, QLatin1Char('0'));
    return m_raw < 0 ? u'-' + s : s;
}

QString TMoney::ToString() const
{
    QString s = ToFixedString();
    while (s.endsWith(u'0'))
        s.chop(1);
    if (s.endsWith(u'.'))
        s.chop(1);
    return s == QLatin1String("-0") ? QStringLiteral("0") : s;
}

TMoney TMoney::operator*(TMoney o) const
{
    // The raw product carries the scale twice, so one rounded division by Scale restores it; 128
    // bits keep the product from overflowing.
    return FromRaw(RoundDiv(static_cast<__int128>(m_raw) * o.m_raw, Scale));
}

TMoney TMoney::operator/(TMoney o) const
{
    if (o.m_raw == 0)
        throw std::domain_error("division by zero");
    // Scaling the dividend before dividing keeps four fraction digits in the quotient.
    return FromRaw(RoundDiv(static_cast<__int128>(m_raw) * Scale, o.m_raw));
}

QString FormatNumber(double value)
{
    if (!std::isfinite(value))
        return QString::number(value);
    // Below this bound values print through TMoney, rounded to at most four decimals with trailing
    // zeros dropped; larger ones use 17 significant digits.
    if (std::fabs(value) < 1e14)
        return TMoney::FromDouble(value).ToString();
    return QString::number(value, 'g', 17);
}
