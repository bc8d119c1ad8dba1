/*
 * Packs two 32-bit integers into a hexadecimal text variant and back, and refuses the legacy
 * recordset payload with one shared message text.
 */
#include "uIdComm.h"

#include "uRecord.h"

#include <QtEndian>

#include <stdexcept>

// The integers are written least significant byte first, so a=1, b=2 gives "0100000002000000".
OleVariant IntsToHexVariant(qint32 a, qint32 b)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian<qint32>(a, bytes.data());
    qToLittleEndian<qint32>(b, bytes.data() + 4);
    return OleVariant(QString::fromLatin1(bytes.toHex()));
}

void HexVariantToInts(const OleVariant& data, qint32& a, qint32& b)
{
    if (!data.IsText())
        throw std::runtime_error("Invalid data packet");
    QByteArray bytes;
    // Any exception from HexToBytes is turned into the same "Invalid data packet" error.
    try {
        bytes = HexToBytes(data.ToString());
    } catch (const std::exception&) {
        throw std::runtime_error("Invalid data packet");
    }
    // Only the first eight bytes are read: a longer packet is accepted with its extra bytes
    // ignored, and a shorter one throws.
    if (bytes.size() < 8)
        throw std::runtime_error("Invalid data packet");
    a = qFromLittleEndian<qint32>(bytes.constData());
    b = qFromLittleEndian<qint32>(bytes.constData() + 4);
}

QString RecordsetFormatRefusal()
{
    return QStringLiteral("本系统不支持记录集格式（格式 0）的数据，请使用数据包格式（格式 1）");
}

void DataSetToVariant(const TAbstractDataSet&, OleVariant&)
{
    throw DLLException(RecordsetFormatRefusal());
}

void VariantToDataSet(const OleVariant& data, TAbstractDataSet&)
{
    // An empty or null value is the only input that does not throw.
    if (data.IsEmptyOrNull())
        return;
    throw DLLException(RecordsetFormatRefusal());
}
