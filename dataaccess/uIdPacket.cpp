/*
 * Holds each packet as one byte array: an 8-byte little-endian header with the signature and the
 * payload size, then the payload, with read and write positions that start behind the header. The
 * image constructor and LoadFrom bound a received image by IdMaxPacketSize, and LoadFrom also
 * checks the signature. The size field is rewritten only when Memory hands the whole image out.
 * TIdDataCompressor swaps a block's payload in place for a zlib stream headed by the plain length,
 * and back.
 */
#include "uIdPacket.h"

#include <QtEndian>

#include <cstring>
#include <zlib.h>

namespace {
const QString InvalidDataPacket = QStringLiteral("Invalid data packet");

quint32 ReadLE32(const char* p)
{
    return qFromLittleEndian<quint32>(p);
}
} // namespace

// Only bits 8 to 15 are tested: 0xDA02 and 0xDB01 pass, a signature with any other second byte
// fails.
bool IsValidSignature(quint32 signature)
{
    const quint32 kind = signature & 0xFF00;
    return kind == 0xDA00 || kind == 0xDB00;
}

// Every bit of 0xDB00 must be set: 0xDB02 passes, 0xDA02 does not.
bool IsResultSignature(quint32 signature)
{
    return (signature & 0xDB00) == 0xDB00;
}

EInterpreterError::EInterpreterError(const QString& message)
    : std::runtime_error(message.toStdString())
{ }

EIdPacketError::EIdPacketError(const QString& message)
    : std::runtime_error(message.toStdString())
{ }

QString IdExceptionText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

TDataBlock::TDataBlock()
    : m_buffer(8, '\0')
{ }

TDataBlock::TDataBlock(QByteArray image)
    : m_buffer(std::move(image))
{
    // The image must hold the header and at most IdMaxPacketSize payload bytes; its size field is
    // not compared here.
    if (m_buffer.size() < 8 || m_buffer.size() - 8 > IdMaxPacketSize)
        throw EIdPacketError(InvalidDataPacket);
}

const QByteArray& TDataBlock::Memory()
{
    // Taken from the buffer length at this moment, so the field matches however the payload was
    // changed.
    qToLittleEndian<qint32>(qint32(Size()), m_buffer.data() + 4);
    return m_buffer;
}

void TDataBlock::SetSize(qint64 size)
{
    if (size < 0 || size > IdMaxPacketSize)
        throw EIdPacketError(InvalidDataPacket);
    m_buffer.resize(size + 8);
}

quint32 TDataBlock::Signature() const
{
    return ReadLE32(m_buffer.constData());
}

void TDataBlock::SetSignature(quint32 signature)
{
    qToLittleEndian<quint32>(signature, m_buffer.data());
}

void TDataBlock::Clear()
{
    m_buffer.resize(8);
    m_readPos = 8;
    m_writePos = 8;
}

qint64 TDataBlock::Write(const void* data, qint64 count)
{
    if (count <= 0)
        return 0;
    // The buffer only grows: bytes past the written range remain, so a block reused for an answer
    // is cleared first.
    if (m_writePos + count > m_buffer.size())
        m_buffer.resize(m_writePos + count);
    std::memcpy(m_buffer.data() + m_writePos, data, size_t(count));
    m_writePos += count;
    return count;
}

qint64 TDataBlock::Read(void* data, qint64 count)
{
    // Reads at most what is left; a short remainder gives a short count, an empty one 0, never an
    // exception.
    const qint64 n = std::min(count, ReadRemaining());
    if (n <= 0)
        return 0;
    std::memcpy(data, m_buffer.constData() + m_readPos, size_t(n));
    m_readPos += n;
    return n;
}

qint64 TDataBlock::ReadRemaining() const
{
    return std::max<qint64>(0, m_buffer.size() - m_readPos);
}

qint64 TDataBlock::LoadFrom(const char* image, qint64 length, bool check)
{
    if (image == nullptr || length < 8)
        throw EIdPacketError(InvalidDataPacket);
    const quint32 signature = ReadLE32(image);
    if (!IsValidSignature(signature))
        throw EIdPacketError(InvalidDataPacket);
    // The declared size is the unsigned 32-bit field: a negative value is as wrong as a huge one.
    const qint64 declared = qint64(ReadLE32(image + 4));
    // With check the size field must match the image exactly; e.g. a 20-byte image needs it to say
    // 12.
    if (check && declared + 8 != length)
        throw EIdPacketError(InvalidDataPacket);
    if (length - 8 > IdMaxPacketSize)
        throw EIdPacketError(InvalidDataPacket);
    // The image is copied whole; the write position behind the header means a later Write
    // overwrites the received payload from its start.
    m_buffer = QByteArray(image, length);
    SetSignature(signature);
    m_readPos = 8;
    m_writePos = 8;
    return declared;
}

void TDataBlock::SetPayload(QByteArray payload)
{
    m_buffer.resize(8);
    m_buffer += payload;
    m_readPos = 8;
    m_writePos = 8;
}

IIdDataBlockPtr NewDataBlock()
{
    return std::make_shared<TDataBlock>();
}

IIdDataBlockPtr NewDataBlock(QByteArray image)
{
    return std::make_shared<TDataBlock>(std::move(image));
}

void TIdDataCompressor::Pack(IIdDataBlock& block)
{
    const QByteArray plain = block.Payload();
    if (plain.isEmpty())
        return;
    // compressBound is zlib's worst case, so compress2 cannot run out of room; the array is cut to
    // the real size afterwards.
    uLongf packedSize = compressBound(uLong(plain.size()));
    QByteArray out(4 + qsizetype(packedSize), '\0');
    qToLittleEndian<quint32>(quint32(plain.size()), out.data());
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + 4),
        &packedSize,
        reinterpret_cast<const Bytef*>(plain.constData()),
        uLong(plain.size()),
        1);
    if (rc != Z_OK)
        throw EIdPacketError(QStringLiteral("数据包压缩失败（zlib 错误 %1）").arg(rc));
    out.resize(4 + qsizetype(packedSize));
    block.SetPayload(std::move(out));
}

void TIdDataCompressor::Unpack(IIdDataBlock& block)
{
    const QByteArray packed = block.Payload();
    if (packed.isEmpty())
        return;
    if (packed.size() < 4)
        throw EIdPacketError(QStringLiteral("压缩数据包不完整：只有 %1 字节").arg(packed.size()));
    const quint32 plainSize = ReadLE32(packed.constData());
    if (plainSize == 0)
        return;
    // The declared length is checked before a buffer of that size is allocated, and must match
    // exactly after decoding.
    if (qint64(plainSize) > IdMaxPacketSize)
        throw EIdPacketError(QStringLiteral("压缩数据包声明的长度 %1 超出上限").arg(plainSize));
    QByteArray plain(qsizetype(plainSize), '\0');
    uLongf got = plainSize;
    const int rc = uncompress(reinterpret_cast<Bytef*>(plain.data()),
        &got,
        reinterpret_cast<const Bytef*>(packed.constData() + 4),
        uLong(packed.size() - 4));
    if (rc != Z_OK || got != plainSize)
        throw EIdPacketError(QStringLiteral("压缩数据包解压失败：数据损坏或长度不符"));
    block.SetPayload(std::move(plain));
}
