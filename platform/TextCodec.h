#pragma once

#include <QByteArray>
#include <QString>

// Code page conversions where the system needs bytes: 936 (GBK) and 950 (Big5).
namespace TextCodec {
QByteArray ToGbk(const QString& text);
QString FromGbk(const QByteArray& bytes);
QByteArray ToBig5(const QString& text);
QString FromBig5(const QByteArray& bytes);
// Files from outside: GBK unless they start with a UTF-8 byte-order mark.
QString DecodeExternal(const QByteArray& bytes);
} // namespace TextCodec
