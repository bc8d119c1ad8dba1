/*
 * Tests the packet layer. The value codec writes each variant into a data block as a 32-bit type
 * code followed by its content. A block carries a header of signature and payload size, and a zlib
 * filter can pack the payload. The interpreter turns a remote call into a packet and the reply
 * back into results. Expected packets are spelled out with little-endian helpers, so each case
 * checks the exact bytes and then reads them back. TLoopSender and TPair join a client and a
 * server interpreter through copies of block images, as a connection would, and the last tests
 * feed malformed, oversized and randomly damaged input that must end in refusals.
 */
#include "uIdLog.h"
#include "uIdPacket.h"

#include <QtEndian>

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

namespace {
// Little-endian images, to spell expected packets byte by byte.
QByteArray U32(quint32 v)
{
    // The low byte goes first: U32(0x4003) is 03 40 00 00.
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}
QByteArray U16(quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    return QByteArray(b, 2);
}
QByteArray F64(double v)
{
    char b[8];
    qToLittleEndian(v, b);
    return QByteArray(b, 8);
}
QByteArray I64(qint64 v)
{
    char b[8];
    qToLittleEndian(v, b);
    return QByteArray(b, 8);
}
QByteArray Utf16(const QString& s)
{
    // QString iterates in UTF-16 code units, so each QChar becomes exactly two bytes.
    QByteArray out;
    for (QChar c : s)
        out += U16(c.unicode());
    return out;
}
QByteArray Text(const QString& s, quint32 type = varOleStr)
{
    // A text value is the type code, the length in code units, then the units: Text("x") is
    // 08000000 01000000 7800.
    return U32(type) + U32(quint32(s.size())) + Utf16(s);
}

QByteArray Encode(const OleVariant& v)
{
    // Only the payload is returned; the 8-byte block header is left out, so the expected bytes
    // start at the type code.
    TDataBlock b;
    TIdDataBlockInterpreter::WriteValue(v, b);
    return b.Payload();
}

TDataBlock Holding(const QByteArray& payload)
{
    // The signature is set to IdSigInvoke so the block carries a valid packet signature.
    TDataBlock b;
    b.SetSignature(IdSigInvoke);
    b.SetPayload(payload);
    return b;
}

OleVariant Decode(const QByteArray& payload, bool* byRef = nullptr, bool* variantRef = nullptr)
{
    TDataBlock b = Holding(payload);
    OleVariant v = TIdDataBlockInterpreter::ReadValue(b, byRef, variantRef);
    // Bytes left over would mean the reader took a wrong length or skipped content.
    EXPECT_EQ(b.ReadRemaining(), 0) << "the reader consumes exactly the value";
    return v;
}

template <typename E>
QString ErrorOf(const std::function<void()>& f)
{
    // Only exceptions of type E are caught, so any other type escapes to gtest and fails the test.
    // The "<no error>" text makes a missing refusal show up in the comparison.
    try {
        f();
    } catch (const E& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}
} // namespace

TEST(IdPacketCodec, EveryScalarCodeByteForByte)
{
    struct Case
    {
        const char* why;
        OleVariant value;
        QByteArray bytes;
        OleVariant readBack; // what the reader gives (flags removed)
        bool byRef;
    };
    const OleVariant i5 = OleVariant(qint32(5));
    // The codes are the standard variant type numbers, for example 2 for smallint, 3 for integer,
    // 8 for string and 11 for boolean. Currency is stored as its raw 64-bit count of
    // ten-thousandths, so 123456 is 12.3456. A 64-bit integer that fits in 32 bits, like 7, goes
    // out as code 3. 2^40 does not fit, but is exact as a double, so it goes out as code 5.
    const Case cases[] = {
        {"empty is the code alone", OleVariant(), U32(0), OleVariant(), false},
        {"null is the code alone", OleVariant::Null(), U32(1), OleVariant::Null(), false},
        {"16-bit integer",
            OleVariant::OfType(varSmallint, -2),
            U32(2) + U16(0xFFFE),
            OleVariant::OfType(varSmallint, -2),
            false},
        {"32-bit integer",
            OleVariant(qint32(0x01020304)),
            U32(3) + U32(0x01020304),
            OleVariant(qint32(0x01020304)),
            false},
        {"32-bit float",
            OleVariant::OfFloat(varSingle, 1.5),
            U32(4) + U32(0x3FC00000),
            OleVariant::OfFloat(varSingle, 1.5),
            false},
        {"64-bit float", OleVariant(2.5), U32(5) + F64(2.5), OleVariant(2.5), false},
        {"currency in ten-thousandths",
            OleVariant(TMoney::FromRaw(123456)),
            U32(6) + I64(123456),
            OleVariant(TMoney::FromRaw(123456)),
            false},
        {"date as days since 1899-12-30",
            OleVariant::FromDateTime(2.25),
            U32(7) + F64(2.25),
            OleVariant::FromDateTime(2.25),
            false},
        {"empty text: code and a zero length", OleVariant(QString()), Text(QString()), OleVariant(QString()), false},
        {"text in UTF-16 code units",
            OleVariant(QStringLiteral("Ab中")),
            U32(8) + U32(3) + U16('A') + U16('b') + U16(0x4E2D),
            OleVariant(QStringLiteral("Ab中")),
            false},
        {"error code",
            OleVariant::OfType(varError, IdDispException),
            U32(10) + U32(0x80020009),
            OleVariant::OfType(varError, IdDispException),
            false},
        {"true is -1 in 16 bits", OleVariant(true), U32(11) + U16(0xFFFF), OleVariant(true), false},
        {"false is 0 in 16 bits", OleVariant(false), U32(11) + U16(0), OleVariant(false), false},
        {"signed 8-bit",
            OleVariant::OfType(varShortInt, -1),
            U32(16) + QByteArray("\xFF", 1),
            OleVariant::OfType(varShortInt, -1),
            false},
        {"unsigned 8-bit",
            OleVariant::OfType(varByte, 200),
            U32(17) + QByteArray("\xC8", 1),
            OleVariant::OfType(varByte, 200),
            false},
        {"unsigned 16-bit",
            OleVariant::OfType(varWord, 0xBEEF),
            U32(18) + U16(0xBEEF),
            OleVariant::OfType(varWord, 0xBEEF),
            false},
        {"unsigned 32-bit",
            OleVariant::OfType(varLongWord, 0xFFFFFFFE),
            U32(19) + U32(0xFFFFFFFE),
            OleVariant::OfType(varLongWord, 0xFFFFFFFE),
            false},
        {"code 14 has no content", OleVariant::OfType(14, 0), U32(14), OleVariant::OfType(14, 0), false},
        {"code 15 has no content", OleVariant::OfType(15, 0), U32(15), OleVariant::OfType(15, 0), false},
        {"a by-reference integer keeps $4000 in its code",
            OleVariant(i5).SetByRef(true),
            U32(0x4003) + U32(5),
            i5,
            true},
        {"a by-reference text",
            OleVariant(QStringLiteral("x")).SetByRef(true),
            Text(QStringLiteral("x"), 0x4008),
            OleVariant(QStringLiteral("x")),
            true},
        {"a by-reference empty goes as a variant reference holding empty",
            OleVariant().SetByRef(true),
            U32(0x4000) + U32(0),
            OleVariant(),
            true},
        {"a 64-bit integer that fits travels as 32-bit",
            OleVariant(qint64(7)),
            U32(3) + U32(7),
            OleVariant(qint32(7)),
            false},
        {"a larger 64-bit integer travels as an exact double",
            OleVariant(qint64(1) << 40),
            U32(5) + F64(double(qint64(1) << 40)),
            OleVariant(double(qint64(1) << 40)),
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Encode(c.value).toHex(' '), c.bytes.toHex(' '));
        bool byRef = false;
        const OleVariant back = Decode(c.bytes, &byRef);
        // The type is compared on its own so that a value read back as another type, for instance
        // 64-bit as 32-bit, fails visibly.
        EXPECT_EQ(back.VarType(), c.readBack.VarType());
        EXPECT_TRUE(back == c.readBack);
        // byRef reports whether the code carried $4000; the value read back has that flag removed.
        EXPECT_EQ(byRef, c.byRef);
    }
}

TEST(IdPacketCodec, ArraysByteForByteAndBack)
{
    OleVariant bytes = OleVariant::Bytes(QByteArray("0123456789"));

    // Cells are stored with the last dimension fastest: index (row-1)*3+(col-1), so Items[1] is
    // row 1, column 2, which holds "12".
    OleVariant texts = OleVariant::ArrayOf({{1, 2}, {1, 3}}, varOleStr);
    const QStringList cells = {"11", "12", "13", "21", "22", "23"};
    for (int i = 0; i < cells.size(); ++i)
        texts.MutableArrayData()->Items[i] = OleVariant(cells[i]);

    // Bounds are 0..1 by 5..6, four cells holding 1 to 4.
    OleVariant ints = OleVariant::ArrayOf({{0, 1}, {5, 6}}, varInteger);
    for (int i = 0; i < 4; ++i)
        ints.MutableArrayData()->Items[i] = OleVariant(qint32(i + 1));

    OleVariant bools = OleVariant::Array(0, 1, varBoolean);
    bools.SetAt(0, OleVariant(true));
    bools.SetAt(1, OleVariant(false));

    OleVariant inner = OleVariant::Array(0, 0, varVariant);
    inner.SetAt(0, OleVariant(QStringLiteral("in")));
    OleVariant nested = OleVariant::Array(-1, 1, varVariant);
    nested.SetAt(-1, OleVariant(qint32(1)));
    nested.SetAt(0, OleVariant::Bytes(QByteArray("\x01\x02", 2)));
    nested.SetAt(1, inner);

    // An empty byte array checks the bounds 0..-1 and a zero byte count.
    OleVariant emptyBytes = OleVariant::Bytes(QByteArray());

    struct Case
    {
        const char* why;
        OleVariant value;
        QByteArray bytes;
    };
    const QByteArray texts23 = Text("11") + Text("12") + Text("13") + Text("21") + Text("22") + Text("23");
    // An array is written as $2000 OR the element code, the dimension count, all lows, then all
    // highs. Raw element types add a byte count and a memory image: the 2x2 integers give 16, and
    // the two booleans give 4. Text and variant arrays write complete values per element with no
    // byte count. For example, nested is low -1 (FFFFFFFF), high 1, then an integer, a byte array
    // and a one-element variant array.
    const Case cases[] = {
        {"byte array 0..9: $2011, 1, 0, 9, 10, then the bytes",
            bytes,
            U32(0x2011) + U32(1) + U32(0) + U32(9) + U32(10) + "0123456789"},
        {"2-D texts [1..2, 1..3]: lows, highs, last dimension fastest",
            texts,
            U32(0x2008) + U32(2) + U32(1) + U32(1) + U32(2) + U32(3) + texts23},
        {"2-D raw integers: byte count then memory image",
            ints,
            U32(0x2003) + U32(2) + U32(0) + U32(5) + U32(1) + U32(6) + U32(16) + U32(1) + U32(2) + U32(3) + U32(4)},
        {"booleans are raw 16-bit elements",
            bools,
            U32(0x200B) + U32(1) + U32(0) + U32(1) + U32(4) + U16(0xFFFF) + U16(0)},
        {"variant array holds complete values, arrays nested",
            nested,
            U32(0x200C) + U32(1) + U32(0xFFFFFFFF) + U32(1) + U32(3) + U32(1) + U32(0x2011) + U32(1) + U32(0) + U32(1)
                + U32(2) + QByteArray("\x01\x02", 2) + U32(0x200C) + U32(1) + U32(0) + U32(0) + Text("in")},
        {"an empty byte array: bounds 0..-1 and no bytes",
            emptyBytes,
            U32(0x2011) + U32(1) + U32(0) + U32(0xFFFFFFFF) + U32(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Encode(c.value).toHex(' '), c.bytes.toHex(' '));
        const OleVariant back = Decode(c.bytes);
        EXPECT_TRUE(back == c.value);
    }
}

TEST(IdPacketCodec, RefusedTypesCarryTheirTexts)
{
    // Each helper copies its value or bytes into the callable, so a case can run it later through
    // ErrorOf.
    auto write = [](const OleVariant& v) { return [v] { Encode(v); }; };
    auto read = [](const QByteArray& b) { return [b] { Decode(b); }; };
    // Writing a dispatch interface is a plain error; everything else is the interpreter's.
    EXPECT_EQ(ErrorOf<EIdPacketError>(write(OleVariant::OfType(varDispatch, 0))),
        QStringLiteral("Unsupported variant type: varDispatch"));
    // An array of dispatch interfaces is refused at write time with the same plain packet error.
    EXPECT_EQ(ErrorOf<EIdPacketError>(write(OleVariant::ArrayOf({{0, 0}}, varDispatch))),
        QStringLiteral("Unsupported variant type: varDispatch"));

    struct Case
    {
        const char* why;
        std::function<void()> f;
        const char* text;
    };
    // The other refusals raise EInterpreterError with the code as four hex digits: 13 gives 000D
    // and 20 gives 0014. 0x1003 is refused because the $1000 flag is not known. 2^60 needs more
    // than the 53 bits a double holds exactly, so it cannot fall back to code 5.
    const Case cases[] = {
        {"reading a dispatch interface", read(U32(9) + U32(0)), "Unsupported variant type: varDispatch"},
        {"writing an unknown interface", write(OleVariant::OfType(varUnknown, 0)), "Unsupported variant type: 000D"},
        {"reading an unknown interface", read(U32(13)), "Unsupported variant type: 000D"},
        {"writing a bare variant", write(OleVariant::OfType(varVariant, 0)), "Unsupported variant type: 000C"},
        {"reading a bare variant", read(U32(12)), "Unsupported variant type: 000C"},
        {"a 64-bit integer beyond an exact double",
            write(OleVariant(qint64(1) << 60)),
            "Unsupported variant type: 0014"},
        {"reading a 64-bit integer code", read(U32(20) + I64(1)), "Unsupported variant type: 0014"},
        {"unknown flag bits in a code", read(U32(0x1003) + U32(1)), "Unsupported variant type: 1003"},
        {"an array of unknown interfaces",
            write(OleVariant::ArrayOf({{0, 0}}, varUnknown)),
            "Unsupported variant type: 000D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ErrorOf<EInterpreterError>(c.f), QString::fromUtf8(c.text));
    }
}

TEST(IdPacketCodec, MalformedValuesAreRefusedNotTrusted)
{
    // The header of a byte array with bounds 0..9, which needs a byte count of 10.
    const QByteArray arrayHead = U32(0x2011) + U32(1) + U32(0) + U32(9);
    // 1000 variant-reference codes, each wrapping the next and ending in empty, must hit the depth
    // limit rather than recurse without end.
    QByteArray deepRefs;
    for (int i = 0; i < 1000; ++i)
        deepRefs += U32(0x4000);
    deepRefs += U32(0);
    struct Case
    {
        const char* why;
        QByteArray bytes;
        const char* text; // start of the message
    };
    // A length of FFFFFFFF is read as -1 and reported as an invalid length, while 0x7FFFFFFF is
    // reported as past the payload. Declared counts are checked against the remaining bytes before
    // anything is allocated, so a billion variants in a few bytes is caught early. In the huge
    // integer array the 2^31 x 2^31 elements cannot match the byte count of 0. A text array
    // refuses an element of code 3.
    const Case cases[] = {
        {"an integer cut short", U32(3) + "\x01\x02", "数据包内容不完整"},
        {"a type code cut short", QByteArray("\x03\x00", 2), "数据包内容不完整"},
        {"a text longer than the payload", U32(8) + U32(0x7FFFFFFF) + "ab", "数据包内容不完整"},
        {"a negative text length", U32(8) + U32(0xFFFFFFFF), "数据包文本长度无效"},
        {"an array of no dimensions", U32(0x2011) + U32(0), "数组维数无效"},
        {"an absurd dimension count", U32(0x2011) + U32(0x7FFFFFFF), "数组维数无效"},
        {"bounds that run backwards", U32(0x2011) + U32(1) + U32(5) + U32(2) + U32(0), "数组界限无效"},
        {"a byte count that disagrees with the bounds", arrayHead + U32(5) + "abcde", "数组字节数 5 与元素个数不符"},
        {"a byte count that agrees but is not there", arrayHead + U32(10) + "abc", "数据包内容不完整"},
        {"a billion variants declared in a few bytes",
            U32(0x200C) + U32(1) + U32(0) + U32(999999999) + U32(0),
            "数据包内容不完整"},
        {"a huge raw integer array declared",
            U32(0x2003) + U32(2) + U32(0) + U32(0) + U32(0x7FFFFFFF) + U32(0x7FFFFFFF) + U32(0),
            "数组字节数"},
        {"an element of the wrong type in a text array",
            U32(0x2008) + U32(1) + U32(0) + U32(0) + U32(3) + U32(1),
            "数组元素类型 0003 与数组类型 0008 不符"},
        {"references nested without end", deepRefs, "数据包值嵌套层次过深"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const QString text = ErrorOf<EInterpreterError>([&] { Decode(c.bytes); });
        // Only the start is compared, because some messages add details after it.
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.text))) << text.toStdString();
    }
}

TEST(IdPacketBlock, HeaderSignatureAndLoading)
{
    struct Sig
    {
        const char* why;
        quint32 signature;
        bool valid;
        bool result;
    };
    // Validity depends on the low 16 bits only, and the case names say their upper byte must be
    // $DA or $DB. IdSigResult and IdSigError count as results; the invoke call does not.
    const Sig sigs[] = {
        {"invoke call", IdSigInvoke, true, false},
        {"bits above the low 16 are not examined", 0x1234DA02, true, false},
        {"invoke result", IdSigResult, true, true},
        {"error result", IdSigError, true, true},
        {"neither $DA nor $DB", 0x00004402, false, false},
        {"zero", 0, false, false},
    };
    for (const Sig& s : sigs) {
        SCOPED_TRACE(s.why);
        EXPECT_EQ(IsValidSignature(s.signature), s.valid);
        if (s.valid) {
            EXPECT_EQ(IsResultSignature(s.signature), s.result);
        }
        // The image is the signature, a declared size of 2, then "ab"; LoadFrom returns the
        // payload size.
        const QByteArray image = U32(s.signature) + U32(2) + "ab";
        TDataBlock b;
        if (s.valid) {
            EXPECT_EQ(b.LoadFrom(image.constData(), image.size(), true), 2);
            EXPECT_EQ(b.Signature(), s.signature);
            EXPECT_EQ(b.Payload(), QByteArray("ab"));
        } else {
            EXPECT_EQ(ErrorOf<EIdPacketError>([&] { b.LoadFrom(image.constData(), image.size(), true); }),
                QStringLiteral("Invalid data packet"));
        }
    }

    TDataBlock b;
    // The image declares 5 bytes but carries 2. The checked load refuses it; the unchecked load
    // returns the declared 5 but holds only the 2 bytes present.
    const QByteArray lying = U32(IdSigResult) + U32(5) + "ab";
    EXPECT_EQ(ErrorOf<EIdPacketError>([&] { b.LoadFrom(lying.constData(), lying.size(), true); }),
        QStringLiteral("Invalid data packet"))
        << "with the check, the image must match its declared size";
    EXPECT_EQ(b.LoadFrom(lying.constData(), lying.size(), false), 5) << "without it, the image length decides";
    EXPECT_EQ(b.Size(), 2);
    // Five bytes are shorter than the 8-byte header, so the load is refused even without the
    // check.
    EXPECT_EQ(ErrorOf<EIdPacketError>([&] { b.LoadFrom("\x02\xDA\0\0\0", 5, false); }),
        QStringLiteral("Invalid data packet"));

    TDataBlock w;
    // A new block is eight zero bytes: signature 0 and size 0.
    EXPECT_EQ(w.Memory().toHex(), QByteArray("0000000000000000")) << "created empty: header only, signature 0";
    w.SetSignature(IdSigInvoke);
    w.Write("xyz", 3);
    // The size field is written when Memory is asked for, so it shows the 3 bytes written.
    EXPECT_EQ(w.Memory().toHex(' '), (U32(IdSigInvoke) + U32(3) + "xyz").toHex(' ')) << "size filled when handed out";
    char got[4] = {};
    // Read returns the count actually read, 3 of the 4 asked for.
    EXPECT_EQ(w.Read(got, 4), 3);
    // Clear empties the payload but keeps the signature.
    w.Clear();
    EXPECT_EQ(w.Size(), 0);
    EXPECT_EQ(w.Signature(), IdSigInvoke);
}

TEST(IdPacketFilter, ZlibFilterFormat)
{
    TIdDataCompressor filter;
    QByteArray plain;
    for (int i = 0; i < 200; ++i)
        plain += "Velra packet ";
    TDataBlock b = Holding(plain);
    filter.Pack(b);
    const QByteArray packed = b.Payload();
    // The packed payload is the 4-byte uncompressed size, then a zlib stream whose header 78 01
    // marks the fastest level. The library's own uncompress must restore the text from byte 4 on.
    EXPECT_EQ(packed.left(4), U32(quint32(plain.size()))) << "32-bit uncompressed size first";
    EXPECT_EQ(packed.mid(4, 2).toHex(), QByteArray("7801")) << "a zlib stream at the fastest level";
    EXPECT_LT(packed.size(), plain.size());
    uLongf outLen = uLongf(plain.size());
    QByteArray inflated(plain.size(), '\0');
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()),
                  &outLen,
                  reinterpret_cast<const Bytef*>(packed.constData() + 4),
                  uLong(packed.size() - 4)),
        Z_OK);
    EXPECT_EQ(inflated, plain);
    filter.Unpack(b);
    EXPECT_EQ(b.Payload(), plain);

    struct Case
    {
        const char* why;
        QByteArray payload;
        QByteArray after; // empty: refused
        const char* text;
    };
    const QByteArray good = packed;
    // A zero size prefix means "not packed" and the payload passes on as it is. A declared size
    // over the limit is refused before inflating. The inflated length must equal the declared size
    // exactly, or the payload is refused.
    const Case cases[] = {
        {"an empty payload stays empty", QByteArray(), QByteArray(), nullptr},
        {"a leading zero size passes the payload on unchanged", U32(0) + "abc", U32(0) + "abc", nullptr},
        {"shorter than the size prefix", QByteArray("\x01\x02", 2), {}, "压缩数据包不完整"},
        {"a declared size beyond the limit", U32(0x7FFFFFFF) + good.mid(4), {}, "压缩数据包声明的长度"},
        {"a declared size smaller than the stream inflates to", U32(10) + good.mid(4), {}, "压缩数据包解压失败"},
        {"a declared size larger than the stream inflates to",
            U32(quint32(plain.size() + 1)) + good.mid(4),
            {},
            "压缩数据包解压失败"},
        {"a corrupt stream", U32(100) + QByteArray(20, 'x'), {}, "压缩数据包解压失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TDataBlock blk = Holding(c.payload);
        if (c.text == nullptr) {
            filter.Unpack(blk);
            EXPECT_EQ(blk.Payload(), c.after);
        } else {
            const QString text = ErrorOf<EIdPacketError>([&] { filter.Unpack(blk); });
            EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.text))) << text.toStdString();
        }
    }
    TDataBlock empty;
    filter.Pack(empty);
    // An empty payload gets no size prefix and stays empty.
    EXPECT_EQ(empty.Size(), 0) << "an empty payload is not packed";
}

namespace {
// Carries packets between two interpreters through their bytes, as a connection would.
class TLoopSender : public ISendDataBlock
{
public:
    TIdDataBlockInterpreter* Peer = nullptr; // serves what this side sends
    IIdDataBlockPtr LastSent;
    IIdDataBlockPtr Reply; // what the peer sent back
    bool NoReply = false;

    // The block is copied from its byte image, so each side works on its own block. The server's
    // reply goes out without waiting for a result and is stored as Reply. The client's waiting
    // send runs the peer at once and returns a copy of that stored reply, or nullptr when NoReply
    // simulates a lost answer.
    IIdDataBlockPtr Deliver(const IIdDataBlockPtr& block, bool waitForResult) override
    {
        const QByteArray image = block->Memory();
        LastSent = Copy(image);
        if (!waitForResult) {
            Reply = LastSent;
            return nullptr;
        }
        if (NoReply)
            return nullptr;
        Peer->InterpretData(Copy(image));
        return Back ? Copy(Back->Reply->Memory()) : nullptr;
    }
    static IIdDataBlockPtr Copy(const QByteArray& image)
    {
        auto b = NewDataBlock();
        // The checked load makes an image whose size disagrees with its header fail here.
        b->LoadFrom(image.constData(), image.size(), true);
        return b;
    }
    TLoopSender* Back = nullptr; // the peer's sender, which captured its reply
};

// A dispatch target: 1 echoes, 2 fails as an operation, 3 throws, 4 fills its references.
class TTarget : public IDoInvokeDispatch
{
public:
    // Records what the call brought. dispId 2 fills excep and returns IdDispException, 3 throws,
    // and 4 overwrites the first two arguments. A result slot receives the reply text followed by
    // the argument count.
    qint32 InvokeCall(qint32 dispId,
        qint32 context,
        qint16 subCode,
        TDispParams& params,
        OleVariant* result,
        TExcepInfo& excep) override
    {
        Seen = {dispId, context, subCode};
        SeenArgs = params.Args;
        SeenNamed = params.NamedIds;
        // Null marks a call made without a result slot.
        SeenResult = result ? *result : OleVariant::Null();
        switch (dispId) {
        case 2:
            excep.Code = 77;
            excep.Description = QStringLiteral("单据已审核");
            return IdDispException;
        case 3:
            throw std::runtime_error("操作失败");
        case 4:
            params.Args[0].Value = OleVariant(qint32(42));
            params.Args[1].Value = OleVariant(QStringLiteral("新值"));
            break;
        default:
            break;
        }
        if (result)
            *result = OleVariant(QStringLiteral("答复%1").arg(params.Args.size()));
        return 0;
    }
    QString UserName() const override { return QStringLiteral("ADMIN"); }
    QString HostName() const override { return QStringLiteral("LocalHost"); }

    std::tuple<qint32, qint32, qint16> Seen;
    QVector<TIdArgument> SeenArgs;
    QVector<qint32> SeenNamed;
    OleVariant SeenResult;
};

struct TPair
{
    TLoopSender clientSend, serverSend;
    TIdDataBlockInterpreter client{&clientSend}, server{&serverSend};
    TTarget target;
    TIdLogFilePool log;
    // Only the client-to-server path needs a peer; server replies are captured by serverSend. Both
    // interpreters log to the same pool.
    TPair()
    {
        clientSend.Peer = &server;
        clientSend.Back = &serverSend;
        server.SetDispatchTarget(&target);
        server.SetLogPool(&log);
        client.SetLogPool(&log);
    }
};
} // namespace

TEST(IdInterpreter, CallWithoutArgumentsIsSixValues)
{
    TPair p;
    TDispParams params;
    TExcepInfo excep;
    EXPECT_EQ(p.client.InvokeRemote(14, 0, 0, params, nullptr, excep), 0);
    // The six values are the dispatch id, context and sub-code, then a boolean that is false here
    // where no result slot is passed, then the argument count and the named-id count, all as typed
    // values.
    const QByteArray expected =
        U32(3) + U32(14) + U32(3) + U32(0) + U32(3) + U32(0) + U32(11) + U16(0) + U32(3) + U32(0) + U32(3) + U32(0);
    EXPECT_EQ(p.clientSend.LastSent->Payload().toHex(' '), expected.toHex(' '));
    EXPECT_EQ(p.clientSend.LastSent->Signature(), IdSigInvoke);
    // With no arguments and no result slot, the reply is the integer result code alone.
    EXPECT_EQ(p.serverSend.Reply->Payload().toHex(' '), (U32(3) + U32(0)).toHex(' ')) << "a result code only";
    EXPECT_EQ(p.serverSend.Reply->Signature(), IdSigResult);
}

TEST(IdInterpreter, InvokeRoundTripWithReferencesAndResult)
{
    TPair p;
    TDispParams params;
    params.Args = {TIdArgument::Ref(OleVariant(qint32(0))),
        TIdArgument::VarRef(OleVariant(QStringLiteral("旧值"))),
        TIdArgument::Val(OleVariant::Bytes("data")),
        TIdArgument::VarRef(OleVariant(qint32(5)))};
    params.NamedIds = {7};
    OleVariant result = OleVariant(qint32(9)); // an in-out result slot
    TExcepInfo excep;
    // The sub-code 0x10002 reaches the callee as 2, because only its low 16 bits travel.
    EXPECT_EQ(p.client.InvokeRemote(4, 12, 0x10002, params, &result, excep), 0);

    const QByteArray sent = p.clientSend.LastSent->Payload();
    // A by-reference integer keeps $4003, while a variant reference is written as $4000 followed
    // by the full inner value (code 3, value 5).
    EXPECT_TRUE(sent.contains(U32(0x4003) + U32(0))) << "a typed reference keeps $4000 in its code";
    EXPECT_TRUE(sent.contains(U32(0x4000) + U32(3) + U32(5))) << "a variant reference: $4000, 3, 5";
    EXPECT_EQ(std::get<0>(p.target.Seen), 4);
    EXPECT_EQ(std::get<1>(p.target.Seen), 12);
    EXPECT_EQ(std::get<2>(p.target.Seen), 2) << "the sub-code reaches the callee as 16 bits";
    EXPECT_EQ(p.target.SeenNamed, QVector<qint32>{7});
    ASSERT_EQ(p.target.SeenArgs.size(), 4);
    EXPECT_EQ(p.target.SeenArgs[0].Kind, TIdArgKind::ByRef);
    EXPECT_EQ(p.target.SeenArgs[1].Kind, TIdArgKind::ByRefVariant);
    EXPECT_EQ(p.target.SeenArgs[2].Kind, TIdArgKind::ByValue);
    EXPECT_EQ(p.target.SeenArgs[2].Value.ToBytes(), QByteArray("data"));
    EXPECT_TRUE(p.target.SeenResult == OleVariant(qint32(9))) << "the result slot doubles as an in-out value";

    // By-reference arguments are written back to the caller: 0 and 1 with the target's new values,
    // 3 unchanged.
    EXPECT_TRUE(params.Args[0].Value == OleVariant(qint32(42)));
    EXPECT_TRUE(params.Args[1].Value == OleVariant(QStringLiteral("新值")));
    EXPECT_TRUE(params.Args[3].Value == OleVariant(qint32(5))) << "unchanged references come back as they went";
    EXPECT_TRUE(result == OleVariant(QStringLiteral("答复4")));
    // A successful call logs nothing.
    EXPECT_EQ(p.log.Count(), 0);
}

TEST(IdInterpreter, FailedOperationComesBackAsExceptionResult)
{
    TPair p;
    TDispParams params;
    params.Args = {TIdArgument::Ref(OleVariant(qint32(1))), TIdArgument::Ref(OleVariant(qint32(2)))};
    OleVariant result;
    TExcepInfo excep;
    EXPECT_EQ(p.client.InvokeRemote(2, 0, 0, params, &result, excep), IdDispException);
    EXPECT_EQ(excep.Code, 77);
    EXPECT_EQ(excep.Description, QStringLiteral("单据已审核"));
    // Code, error code, text, argument, argument, then the result slot as it went out (empty).
    const QByteArray expected = U32(3) + U32(0x80020009) + U32(3) + U32(77) + Text(QStringLiteral("单据已审核"))
        + U32(0x4003) + U32(1) + U32(0x4003) + U32(2) + U32(0);
    // The operation's failure travels in a normal result packet, not an error packet. The server
    // logs it with the user and host from its dispatch target.
    EXPECT_EQ(p.serverSend.Reply->Payload().toHex(' '), expected.toHex(' '));
    ASSERT_EQ(p.log.Count(), 1);
    const auto entry = p.log.Entries().first();
    EXPECT_EQ(entry->Source(), QStringLiteral("TIdDataBlockInterpreter.DoInvoke"));
    EXPECT_EQ(entry->Number(), 77);
    EXPECT_EQ(entry->Message(), QStringLiteral("单据已审核"));
    EXPECT_EQ(entry->UserName(), QStringLiteral("ADMIN"));
    EXPECT_EQ(entry->HostName(), QStringLiteral("LocalHost"));
}

TEST(IdInterpreter, ServingFailuresBecomeErrorPackets)
{
    struct Case
    {
        const char* why;
        quint32 signature;
        bool withTarget;
        qint32 dispId;
        const char* text;
    };
    // The action comes from the signature's low byte, so 0xDA03 is reported as action 3. The log
    // number is the full signature.
    const Case cases[] = {
        {"the operation threw", IdSigInvoke, true, 3, "操作失败"},
        {"no dispatch target", IdSigInvoke, false, 1, "服务器拒绝接纳DataBase服务"},
        {"an unknown action", 0xDA03, true, 1, "Invalid action received: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TPair p;
        if (!c.withTarget)
            p.server.SetDispatchTarget(nullptr);
        TDispParams params;
        // The call is written by hand in the layout InvokeRemote uses: id, context, sub-code,
        // false for no result slot, and zero arguments and named ids.
        auto call = NewDataBlock();
        for (qint32 v : {c.dispId, 0, 0})
            TIdDataBlockInterpreter::WriteValue(OleVariant(v), *call);
        TIdDataBlockInterpreter::WriteValue(OleVariant(false), *call);
        TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(0)), *call);
        TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(0)), *call);
        call->SetSignature(c.signature);
        p.server.InterpretData(call);

        const IIdDataBlockPtr reply = p.serverSend.Reply;
        ASSERT_TRUE(reply);
        // Every serving failure is answered with IdSigError and a payload holding just the text
        // value.
        EXPECT_EQ(reply->Signature(), IdSigError);
        EXPECT_EQ(reply->Payload().toHex(' '), Text(QString::fromUtf8(c.text)).toHex(' '));
        ASSERT_EQ(p.log.Count(), 1);
        const auto entry = p.log.Entries().first();
        EXPECT_EQ(entry->Source(), QStringLiteral("TIdDataBlockInterpreter.InterpretData"));
        EXPECT_EQ(entry->Number(), qint32(c.signature));
        EXPECT_EQ(entry->Message(), QString::fromUtf8(c.text));

        // The caller raises the error packet's text.
        EXPECT_EQ(ErrorOf<EIdPacketError>([&] { p.client.InterpretData(reply); }), QString::fromUtf8(c.text));
    }

    TPair p;
    TDispParams params;
    TExcepInfo excep;
    // The server answers the throwing operation with an error packet, and InvokeRemote raises its
    // text instead of returning a code.
    EXPECT_EQ(ErrorOf<EIdPacketError>([&] { p.client.InvokeRemote(3, 0, 0, params, nullptr, excep); }),
        QStringLiteral("操作失败"))
        << "an error packet as the reply is raised, never read as a result";
}

TEST(IdInterpreter, MissingReplyEndsTheCall)
{
    TPair p;
    p.clientSend.NoReply = true;
    TDispParams params;
    TExcepInfo excep;
    // A missing reply ends the call with IdDispException and IdNoReplyCode in excep.
    EXPECT_EQ(p.client.InvokeRemote(1, 0, 0, params, nullptr, excep), IdDispException);
    EXPECT_EQ(excep.Code, IdNoReplyCode);
    EXPECT_EQ(excep.Description, QStringLiteral("无效的DataBlock数据nil"));
}

TEST(IdInterpreter, AbsurdArgumentCountsAreRefused)
{
    TPair p;
    auto call = NewDataBlock();
    for (qint32 v : {1, 0, 0})
        TIdDataBlockInterpreter::WriteValue(OleVariant(v), *call);
    TIdDataBlockInterpreter::WriteValue(OleVariant(true), *call);
    // The declared 100000000 arguments are refused before any are read, and the error packet's
    // text names the invalid count.
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(100000000)), *call);
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(0)), *call);
    call->SetSignature(IdSigInvoke);
    p.server.InterpretData(call);
    ASSERT_TRUE(p.serverSend.Reply);
    EXPECT_EQ(p.serverSend.Reply->Signature(), IdSigError);
    EXPECT_TRUE(TIdDataBlockInterpreter::ReadValue(*p.serverSend.Reply).ToString().startsWith("数据包参数个数无效"));
}

// Random and damaged packets fed to the reader and the interpreter: refusals only, never a crash.
TEST(IdPacketFuzz, DamagedPacketsNeverCrash)
{
    // The array mixes text, bytes, a nested 2x2 double array and currency, so damage can land in
    // many value paths.
    OleVariant rich = OleVariant::Array(0, 3, varVariant);
    rich.SetAt(0, OleVariant(QStringLiteral("文本")));
    rich.SetAt(1, OleVariant::Bytes("bytes"));
    rich.SetAt(2, OleVariant::ArrayOf({{0, 1}, {0, 1}}, varDouble));
    rich.SetAt(3, OleVariant(TMoney::FromRaw(5)));
    TDataBlock model;
    for (qint32 v : {1, 0, 0})
        TIdDataBlockInterpreter::WriteValue(OleVariant(v), model);
    TIdDataBlockInterpreter::WriteValue(OleVariant(true), model);
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(2)), model);
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(0)), model);
    TIdDataBlockInterpreter::WriteValue(rich, model);
    TIdDataBlockInterpreter::WriteArgument(TIdArgument::VarRef(OleVariant(qint32(1))), model);
    TIdDataBlockInterpreter::WriteValue(OleVariant(), model);
    model.SetSignature(IdSigInvoke);
    // The valid image includes the header and is the base that cases 1 and 2 cut or alter.
    const QByteArray valid = model.Memory();

    // A fixed seed makes every run feed the same images.
    std::mt19937 rng(20240607);
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        QByteArray image;
        switch (i % 3) {
        case 0: { // random bytes behind a valid header
            image = U32(IdSigInvoke) + U32(0);
            // Three in four bytes are below 24, so they often form known type codes and reach
            // deeper paths than pure noise would.
            const int n = int(rng() % 96);
            for (int k = 0; k < n; ++k)
                image += char(rng() % 4 == 0 ? rng() % 256 : rng() % 24);
            break;
        }
        case 1: // a valid packet cut anywhere
            // rng() % size is at most size-1, so the cut image is always shorter than the valid
            // one.
            image = valid.left(int(rng() % valid.size()));
            break;
        default: { // a valid packet with a few bytes changed
            image = valid;
            for (int k = 0; k < 1 + int(rng() % 4); ++k)
                image[int(rng() % image.size())] = char(rng() % 256);
            break;
        }
        }
        TPair p;
        auto block = NewDataBlock();
        try {
            // The unchecked load lets truncated images reach the value reader instead of being
            // refused at the header.
            block->LoadFrom(image.constData(), image.size(), false);
            while (block->ReadRemaining() > 0)
                TIdDataBlockInterpreter::ReadValue(*block);
        } catch (const std::exception&) {
            ++refused;
        }
        try {
            auto served = NewDataBlock();
            served->LoadFrom(image.constData(), image.size(), false);
            p.server.InterpretData(served); // failures become error packets, or raise for an error packet
        } catch (const std::exception&) { }
    }
    // More than 1000 refusals out of 20000 images show the damage was noticed and not read as
    // values.
    EXPECT_GT(refused, 1000) << "the damage was noticed, not read as values";
}
