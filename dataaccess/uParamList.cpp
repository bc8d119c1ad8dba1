/*
 * Holds a list of named parameters, each tagged with a group number, owns them through unique
 * pointers, and looks them up by name within one group without regard to case. ParamByName finds
 * or appends a parameter. The setters, AddParam and Assign build on it, and SetParamsStr on
 * FindParam, so these update an existing name and group pair in place. Getters and setters that
 * take only a name work on group 0. GetParamsStr and SetParamsStr turn the list into a
 * comma-separated string of hex-encoded GBK items and back.
 */
#include "uParamList.h"

#include "TextCodec.h"
#include "uRecord.h"

#include <QLocale>

#include <stdexcept>

// ---- TftParam ----

TftParam::TftParam(TftParamList* owner)
    : m_owner(owner)
{ }

void TftParam::SetAsString(const QString& text)
{
    Value = OleVariant(text);
    // A type set earlier is kept; the type is only filled in when none was set.
    if (DataType == dtNone)
        DataType = dtString;
}

void TftParam::SetAsInteger(qint32 n)
{
    Value = OleVariant(n);
    if (DataType == dtNone)
        DataType = dtNumber;
}

void TftParam::SetAsFloat(double x)
{
    Value = OleVariant(x);
    if (DataType == dtNone)
        DataType = dtNumber;
}

// Unlike the typed setters, this one always derives the type again from the variant: a boolean
// gives dtBoolean, any number gives dtNumber and everything else gives dtString.
void TftParam::SetValue(const OleVariant& v)
{
    if (v.VarType() == varBoolean)
        DataType = dtBoolean;
    else if (v.IsNumber())
        DataType = dtNumber;
    else
        DataType = dtString;
    Value = v;
}

// ---- TftParamList ----

TftParamList::~TftParamList() = default;

void TftParamList::Clear()
{
    m_items.clear();
}

TftParam* TftParamList::GetParam(int index) const
{
    // A bad index raises out_of_range rather than DLLException.
    if (index < 0 || index >= Count())
        throw std::out_of_range(QStringLiteral("参数序号越界（%1）").arg(index).toStdString());
    return m_items[static_cast<size_t>(index)].get();
}

TftParam* TftParamList::FindParam(const QString& name, int group) const
{
    // Should two match, the later one wins.
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        if ((*it)->Group == group && (*it)->Name.compare(name, Qt::CaseInsensitive) == 0)
            return it->get();
    return nullptr;
}

TftParam* TftParamList::ParamByName(const QString& name, bool create, int group)
{
    if (TftParam* p = FindParam(name, group))
        return p;
    // With create false a missing name raises DLLException; otherwise a new parameter carrying
    // only the name and group is appended at the end.
    if (!create)
        throw DLLException(QStringLiteral("%1参数没有找到。").arg(name));
    auto* p = new TftParam(this);
    p->Name = name;
    p->Group = group;
    m_items.emplace_back(p);
    return p;
}

TftParam* TftParamList::AddParam(const QString& name, const OleVariant& value, quint8 dataType, int group)
{
    TftParam* p = ParamByName(name, true, group);
    p->Name = name;
    p->SetValue(value);
    p->Group = group;
    // SetValue derived a type from the value; the explicit dataType then overrides it.
    p->DataType = dataType;
    return p;
}

void TftParamList::InsertParam(TftParam* param, bool checkDuplicate)
{
    // The parameter is owned from entry, so one refused as a duplicate is deleted before the
    // exception leaves, and the caller must not use the pointer afterwards.
    std::unique_ptr<TftParam> owned(param);
    if (checkDuplicate && FindParam(param->Name, param->Group))
        throw DLLException(param->Name + QStringLiteral("参数已经定义。"));
    param->m_owner = this;
    m_items.push_back(std::move(owned));
}

void TftParamList::Assign(const TftParamList& other)
{
    // Merges rather than replaces: parameters found only in this list stay, and each source
    // parameter updates the one with the same name and group or is appended.
    for (const auto& src : other.m_items) {
        TftParam* p = ParamByName(src->Name, true, src->Group);
        p->Name = src->Name;
        p->Value = src->Value;
        p->DataType = src->DataType;
        p->KeepAsParam = src->KeepAsParam;
    }
}

QString TftParamList::GetParamsStr(int group) const
{
    QString result;
    for (const auto& p : m_items) {
        if (group != -1 && p->Group != group)
            continue;
        // With group -1 every parameter is written with its own group as three digits; with a
        // specific group the digits are always 000.
        const QString groupDigits =
            group == -1 ? QStringLiteral("%1").arg(p->Group, 3, 10, QLatin1Char('0')) : QStringLiteral("000");
        // An item is the name, '=', the type digit, the group digits and the value text: name A,
        // type 1, group 2 and value 5 give 'A=10025' before the GBK bytes are hex-encoded.
        const QString item = p->Name + u'=' + QString::number(p->DataType) + groupDigits + p->Value.ToString();
        if (!result.isEmpty())
            result += u',';
        result += QString::fromLatin1(TextCodec::ToGbk(item).toHex());
    }
    return result;
}

void TftParamList::SetParamsStr(const QString& text, int group)
{
    if (text.isEmpty())
        return;
    for (const QString& encoded : text.split(u',')) {
        const QString item = HexToStr(encoded);
        const int eq = item.indexOf(u'=');
        const QString name = eq < 0 ? item : item.left(eq);
        const QString valuePart = eq < 0 ? QString() : item.mid(eq + 1);
        int itemGroup = group;
        // Only group -1 reads the group from characters 1 to 3 of the value part; a given group
        // overrides what is encoded, and unreadable digits give group 0.
        if (group == -1) {
            bool ok = false;
            itemGroup = valuePart.mid(1, 3).toInt(&ok);
            if (!ok)
                itemGroup = 0;
        }
        const QChar typeChar = valuePart.isEmpty() ? QChar(u'0') : valuePart[0];
        // A type character that is not a digit counts as 0. Digits other than 0, 1 and 2 raise
        // DLLException, and items applied before it stay applied.
        const int type = typeChar.isDigit() ? typeChar.digitValue() : 0;
        if (type != 0 && type != 1 && type != 2)
            throw DLLException(QStringLiteral("不支持的参数类型。"));
        TftParam* p = FindParam(name, itemGroup);
        if (!p) {
            p = new TftParam(this);
            p->Group = itemGroup;
            m_items.emplace_back(p);
        }
        p->Name = name;
        // The value text starts after the type digit and the three group digits.
        const QString valueText = valuePart.mid(4);
        if (type == 1) {
            p->DataType = TftParam::dtNumber;
            bool ok = false;
            // Parsed in the C locale so that a '.' decimal point is read whatever the system
            // locale; unreadable text becomes 0.0. Types 0 and 2 are stored as strings.
            const double x = QLocale::c().toDouble(valueText, &ok);
            p->Value = OleVariant(ok ? x : 0.0);
        } else {
            p->DataType = TftParam::dtString;
            p->Value = OleVariant(valueText);
        }
    }
}

// Name-only reads look in group 0 and raise DLLException when the name is absent.
const TftParam* TftParamList::Existing(const QString& name) const
{
    if (const TftParam* p = FindParam(name, 0))
        return p;
    throw DLLException(QStringLiteral("%1参数没有找到。").arg(name));
}

OleVariant TftParamList::GetValue(const QString& name) const
{
    return Existing(name)->Value;
}

QString TftParamList::GetAsString(const QString& name) const
{
    return Existing(name)->GetAsString();
}

qint32 TftParamList::GetAsInteger(const QString& name) const
{
    return Existing(name)->GetAsInteger();
}

double TftParamList::GetAsFloat(const QString& name) const
{
    return Existing(name)->GetAsFloat();
}

// Maps the stored data type to a fixed code, and any other type to 0. A missing parameter raises
// runtime_error rather than the DLLException that Existing raises.
quint8 TftParamList::GetFieldType(const QString& name) const
{
    const TftParam* p = FindParam(name, 0);
    if (!p)
        throw std::runtime_error("无效参数...");
    switch (p->DataType) {
    case TftParam::dtNumber:
        return 6;
    case TftParam::dtString:
        return 1;
    case TftParam::dtBoolean:
        return 5;
    default:
        return 0;
    }
}

void TftParamList::SetValue(const QString& name, const OleVariant& value)
{
    // Name-only writes create the parameter in group 0 when it is missing.
    ParamByName(name, true, 0)->SetValue(value);
}

void TftParamList::SetAsString(const QString& name, const QString& text)
{
    ParamByName(name, true, 0)->SetAsString(text);
}

void TftParamList::SetAsInteger(const QString& name, qint32 n)
{
    ParamByName(name, true, 0)->SetAsInteger(n);
}

void TftParamList::SetAsFloat(const QString& name, double x)
{
    ParamByName(name, true, 0)->SetAsFloat(x);
}
