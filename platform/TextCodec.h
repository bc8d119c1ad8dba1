#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>

// Code page conversions where the system needs bytes: 936 (GBK) and 950 (Big5).
namespace TextCodec {
QByteArray ToGbk(const QString& text);
QString FromGbk(const QByteArray& bytes);
QByteArray ToBig5(const QString& text);
QString FromBig5(const QByteArray& bytes);
// Script of the operator's locale: Traditional Chinese only for a Traditional Chinese locale;
// the C/POSIX locale and every other locale count as Simplified.
bool IsTraditionalLocale(const QLocale& locale);
bool IsTraditionalLocale(); // the system locale
// Files from outside: GBK unless they start with a UTF-8 byte-order mark.
QString DecodeExternal(const QByteArray& bytes);
} // namespace TextCodec
