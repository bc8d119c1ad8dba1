#pragma once

#include <QString>

#include <cstdint>

// Money, quantities, prices and rates: ten-thousandths in 64 bits, as the legacy currency type.
class TMoney
{
public:
    static constexpr qint64 Scale = 10000;

    constexpr TMoney() = default;
    static constexpr TMoney FromRaw(qint64 raw)
    {
        TMoney m;
        m.m_raw = raw;
        return m;
    }
    static TMoney FromDouble(double v); // rounds half away from zero to four decimals
    static TMoney FromInt(qint64 v) { return FromRaw(v * Scale); }
    // Parses "12", "-3.5", "0.0001"; more than four decimals round; false on anything else.
    static bool TryParse(const QString& text, TMoney& out);

    constexpr qint64 Raw() const { return m_raw; }
    double ToDouble() const { return static_cast<double>(m_raw) / Scale; }
    // Shortest text without trailing zeros, C locale: 5, 2.5, 0.25, -0.0001.
    QString ToString() const;
    // Always four decimals: "5.0000", as SQL and files want them.
    QString ToFixedString() const;

    constexpr bool IsZero() const { return m_raw == 0; }
    constexpr TMoney operator+(TMoney o) const { return FromRaw(m_raw + o.m_raw); }
    constexpr TMoney operator-(TMoney o) const { return FromRaw(m_raw - o.m_raw); }
    constexpr TMoney operator-() const { return FromRaw(-m_raw); }
    TMoney& operator+=(TMoney o)
    {
        m_raw += o.m_raw;
        return *this;
    }
    TMoney& operator-=(TMoney o)
    {
        m_raw -= o.m_raw;
        return *this;
    }
    TMoney operator*(TMoney o) const; // rounds to four decimals
    TMoney operator/(TMoney o) const; // rounds to four decimals; throws on division by zero
    constexpr auto operator<=>(const TMoney&) const = default;

private:
    qint64 m_raw = 0;
};

// The one formatter for numbers shown to the operator: no trailing zeros, C locale.
QString FormatNumber(double value);
