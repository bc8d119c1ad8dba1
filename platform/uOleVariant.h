#pragma once

#include "Money.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVector>

#include <cstdint>
#include <memory>

// The variant kinds that cross the agent boundary and the socket. The codes are the wire type codes.
enum TVarType : quint16
{
    varEmpty = 0,
    varNull = 1,
    varSmallint = 2,
    varInteger = 3,
    varSingle = 4,
    varDouble = 5,
    varCurrency = 6,
    varDate = 7,
    varOleStr = 8,
    varDispatch = 9,
    varError = 10,
    varBoolean = 11,
    varVariant = 12,
    varUnknown = 13,
    varShortInt = 16,
    varByte = 17,
    varWord = 18,
    varLongWord = 19,
    varInt64 = 20,
    varUInt64 = 21,
    varTypeMask = 0x0FFF,
    varArray = 0x2000,
    varByRef = 0x4000,
};

class OleVariant;

// An array value: one or more dimensions with inclusive bounds, elements stored last dimension fastest.
struct TVarArrayData
{
    quint16 ElemType = varVariant;
    QVector<QPair<qint32, qint32>> Bounds;
    QVector<OleVariant> Items; // every element type but varByte
    QByteArray Bytes; // varByte elements
};

// A tagged value as the legacy variant: empty and null are distinct, integers keep their width,
// currency is ten-thousandths in 64 bits, dates are days since 1899-12-30.
class OleVariant
{
public:
    OleVariant() = default;
    OleVariant(std::nullptr_t) = delete;
    OleVariant(bool v);
    OleVariant(qint32 v);
    OleVariant(qint64 v);
    OleVariant(double v);
    OleVariant(const QString& v);
    OleVariant(const char* v);
    OleVariant(TMoney v);
    OleVariant(const QDateTime& v);
    OleVariant(const QDate& v);

    static OleVariant Null();
    static OleVariant OfType(quint16 type, qint64 intValue); // integer kinds, booleans, error codes
    static OleVariant OfFloat(quint16 type, double value); // varSingle, varDouble, varDate
    static OleVariant Bytes(const QByteArray& bytes); // a one-dimensional byte array, low bound 0
    static OleVariant Array(qint32 low, qint32 high, quint16 elemType = varVariant);
    static OleVariant ArrayOf(const QVector<QPair<qint32, qint32>>& bounds, quint16 elemType);
    static OleVariant FromDateTime(double oleDate);

    quint16 VarType() const { return m_type; }
    quint16 BaseType() const { return m_type & varTypeMask; }
    bool IsEmpty() const { return m_type == varEmpty; }
    bool IsNull() const { return m_type == varNull; }
    bool IsEmptyOrNull() const { return m_type == varEmpty || m_type == varNull; }
    bool IsArray() const { return (m_type & varArray) != 0; }
    bool IsByRef() const { return (m_type & varByRef) != 0; }
    bool IsText() const { return BaseType() == varOleStr && !IsArray(); }
    bool IsNumber() const;
    OleVariant& SetByRef(bool byRef);

    // Conversions as the legacy variant: an empty or null value gives an empty text or 0.
    QString ToString() const;
    qint64 ToInt64() const; // throws on a text that is no number
    qint32 ToInt() const { return static_cast<qint32>(ToInt64()); }
    double ToDouble() const; // throws on a text that is no number
    bool ToBool() const;
    TMoney ToMoney() const;
    double RawFloat() const { return m_float; } // varSingle, varDouble, varDate content
    qint64 RawInt() const { return m_int; } // integer kinds, booleans, error codes, currency
    QDateTime ToDateTime() const;
    QByteArray ToBytes() const; // a byte array's content

    // Arrays
    int DimCount() const;
    qint32 LowBound(int dim = 0) const;
    qint32 HighBound(int dim = 0) const;
    const TVarArrayData* ArrayData() const { return m_array.get(); }
    TVarArrayData* MutableArrayData();
    int ElementCount() const;
    OleVariant At(qint32 index) const; // one-dimensional, by bound-relative index
    void SetAt(qint32 index, const OleVariant& value);

    QVariant ToQVariant() const; // empty becomes an invalid QVariant, null a null one of no type
    static OleVariant FromQVariant(const QVariant& v);

    bool operator==(const OleVariant& other) const;
    bool operator!=(const OleVariant& other) const { return !(*this == other); }

    static double DateTimeToOle(const QDateTime& dt);
    static QDateTime OleToDateTime(double days);

private:
    quint16 m_type = varEmpty;
    qint64 m_int = 0;
    double m_float = 0;
    QString m_text;
    std::shared_ptr<TVarArrayData> m_array;
};

Q_DECLARE_METATYPE(OleVariant)
