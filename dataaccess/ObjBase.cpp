/*
 * Holds the SQL texts and parameter handling of the objects the agents drive. SQL texts are
 * scanned for :name references, which both fill the parameter list and are replaced by literal
 * values when the select text is built. TIdObjectFactory serves field and parameter values and
 * types by name, with an OLD_ prefix for values from before the change. It reaches the agents
 * through an interface adapter that turns each bool hook result into 0 for true and 1 for false.
 * TCombObj is a factory that owns child factories, none of which may itself be a combination.
 */
#include "ObjBase.h"

#include "uISNTransf.h"

#include <stdexcept>

// ---- TSQLCache ----

void TSQLCache::Add(const QString& name, const QString& text)
{
    // CR LF is replaced before a lone CR; otherwise each CR LF would become two line breaks. "a CR
    // LF b CR c" is stored as the lines a, b and c.
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(u'\r', u'\n');
    m_items.emplace_back(name, t.split(u'\n'));
}

QString TSQLCache::GetText(int index) const
{
    if (index < 0 || index >= GetCount())
        throw std::out_of_range(QStringLiteral("SQL 序号越界（%1）").arg(index).toStdString());
    // Every stored line comes back followed by CR LF, the last one included: lines a and b give "a
    // CR LF b CR LF".
    QString out;
    for (const QString& line : m_items[static_cast<size_t>(index)].second)
        out += line + QStringLiteral("\r\n");
    return out;
}

// ---- scanning ----

namespace {
bool IsQuote(QChar c)
{
    return c == u'\'' || c == u'"' || c == u'`';
}

bool IsDelimiter(QChar c)
{
    return c == u'\n' || c == u'\r' || c == u' ' || c == u')' || c == u',' || c == u';';
}

bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}
} // namespace

// Copies text through, sends each :name reference found outside quotes to render, and puts
// render's result in place of the reference.
QString ScanSql(const QString& text, const std::function<QString(const QString& name)>& render)
{
    QString out;
    out.reserve(text.size());
    bool inLiteral = false;
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (IsQuote(c)) {
            // Any of the three quote characters flips the state. Inside a literal a colon is
            // copied as it is.
            inLiteral = !inLiteral;
            out += c;
            ++i;
            continue;
        }
        if (inLiteral || c != u':') {
            out += c;
            ++i;
            continue;
        }
        // A doubled colon is written as a single colon and starts no reference.
        if (i + 1 < n && text[i + 1] == u':') {
            out += u':';
            i += 2;
            continue;
        }
        // A reference: the name runs to the first delimiter met outside quotes.
        ++i;
        QString name;
        bool quoted = false;
        // Quotes inside a name are dropped but let delimiters through, so :"A B", gives the name A
        // B. :ID) gives ID and leaves ) for the next pass of the loop.
        while (i < n && (quoted || !IsDelimiter(text[i]))) {
            if (IsQuote(text[i]))
                quoted = !quoted;
            else
                name += text[i];
            ++i;
        }
        out += render(name);
    }
    // Characters up to U+0020 are trimmed from both ends of the result.
    int b = 0;
    int e = out.size();
    while (b < e && IsBlankOrControl(out[b]))
        ++b;
    while (e > b && IsBlankOrControl(out[e - 1]))
        --e;
    return out.mid(b, e - b);
}

QStringList SqlReferences(const QString& text)
{
    QStringList names;
    // Names come back in text order, repeats included. render returns an empty text, and the
    // scanned output is discarded.
    ScanSql(text, [&](const QString& name) {
        names << name;
        return QString();
    });
    return names;
}

// ---- the interface the agents drive ----

namespace {
class TObjectIntf : public IIdObjectFactory
{
public:
    explicit TObjectIntf(TIdObjectFactory* o)
        : m_o(o)
    { }
    void InitObject() override { m_o->InitObject(); }
    void Reserved(const OleVariant&, const OleVariant&) override { }
    // Each hook maps true to 0 and false to 1.
    int BeforeUpdateBatch(IaAgent* a) override { return m_o->BeforeUpdateBatch(a) ? 0 : 1; }
    int BeforeOpenRecord(IaAgent* a) override { return m_o->BeforeOpenRecord(a) ? 0 : 1; }
    int BeforeInsertRecord(IaAgent* a) override { return m_o->BeforeInsertRecord(a) ? 0 : 1; }
    int BeforeModifyRecord(IaAgent* a) override { return m_o->BeforeModifyRecord(a) ? 0 : 1; }
    int BeforeDeleteRecord(IaAgent* a) override { return m_o->BeforeDeleteRecord(a) ? 0 : 1; }
    int BeforeUpdateRecord(IaAgent* a, int kind, bool& applied) override
    {
        return m_o->BeforeUpdateRecord(a, kind, applied) ? 0 : 1;
    }
    int AfterUpdateBatch(IaAgent* a) override { return m_o->AfterUpdateBatch(a) ? 0 : 1; }
    QString GetCommandText() const override { return m_o->CommandText; }
    int GetUpdateSQLCount() const override { return m_o->GetUpdateSQLCount(); }
    int GetDeleteSQLCount() const override { return m_o->GetDeleteSQLCount(); }
    int GetInsertSQLCount() const override { return m_o->GetInsertSQLCount(); }
    QString GetUpdateSQL(int i) const override { return m_o->GetUpdateSQL(i); }
    QString GetDeleteSQL(int i) const override { return m_o->GetDeleteSQL(i); }
    QString GetInsertSQL(int i) const override { return m_o->GetInsertSQL(i); }
    int GetChildCount() const override { return m_o->GetChildCount(); }
    IIdObjectFactory* GetParent() const override
    {
        // Parent is cast to the factory type to reach its adapter. A top-level object gives null.
        return m_o->Parent ? static_cast<TIdObjectFactory*>(m_o->Parent)->Intf() : nullptr;
    }
    IIdObjectFactory* GetChild(int i) const override { return m_o->GetChild(i)->Intf(); }
    IIdParamList* GetParams() override { return m_o->Params.get(); }
    bool IsCombination() const override { return m_o->IsCombination; }
    bool IsUpdateBySQL() const override { return m_o->UpdateBySQL; }
    void SetDbType(int kind) override { m_o->DbType = kind; }
    QString GetKeyFields() const override { return m_o->ProviderKeyFields; }
    void LoadFromDataSet(const TAbstractDataSet& ds) override { m_o->LoadFromDataSet(ds, true); }
    void TransformStrings(int direction, IISNTransf* c) override { m_o->TransformStrings(direction, c); }
    OleVariant GetFieldValue(const QString& name) const override { return m_o->GetFieldValue(name); }
    quint8 GetFieldType(const QString& name) const override { return m_o->GetFieldType(name); }

private:
    TIdObjectFactory* m_o;
};
} // namespace

// ---- TIdObjectFactory ----

TIdObjectFactory::TIdObjectFactory()
    : Params(std::make_unique<TftParamList>())
    , m_intf(std::make_unique<TObjectIntf>(this))
{ }

TIdObjectFactory::~TIdObjectFactory() = default;

void TIdObjectFactory::Initialize()
{
    TRecord_::Initialize();
    DataSet = nullptr;
    Parent = nullptr;
    IsCombination = false;
    UpdateBySQL = false;
    m_children.clear();
    DeleteSQL.Clear();
    UpdateSQL.Clear();
    InsertSQL.Clear();
    // A fresh parameter list replaces the old one, and the old list's entries are destroyed.
    Params = std::make_unique<TftParamList>();
}

void TIdObjectFactory::CreateFromDataSet(const TAbstractDataSet& dataSet)
{
    TRecord_::CreateFromDataSet(dataSet);
    DataSet = const_cast<TAbstractDataSet*>(&dataSet); // the form owns it and lets the facade fill it
    IsClientDataSet = dataSet.IsClientDataSet();
    CommandText = dataSet.CommandText();
    // Parameters are parsed from the data set's command text once CommandText has been set.
    ParseParams(CommandText);
}

void TIdObjectFactory::SetCommandText(const QString& text)
{
    CommandText = text;
    ParseParams(text);
}

void TIdObjectFactory::ParseParams(const QString& text)
{
    // Each name not yet in the list is added once as a null of type dtNone. Repeated references
    // therefore give one parameter, and values already set are kept.
    for (const QString& name : SqlReferences(text))
        if (!Params->FindParam(name, 0))
            Params->AddParam(name, OleVariant::Null(), TftParam::dtNone, 0);
}

TIdObjectFactory* TIdObjectFactory::GetChild(int index) const
{
    if (index < 0 || index >= GetChildCount())
        throw std::out_of_range(QStringLiteral("子对象序号越界（%1）").arg(index).toStdString());
    return m_children[static_cast<size_t>(index)].second.get();
}

QString TIdObjectFactory::GetChildName(int index) const
{
    // GetChild is called only for its range check, which throws on a bad index.
    GetChild(index);
    return m_children[static_cast<size_t>(index)].first;
}

QString TIdObjectFactory::GetSelectSQL() const
{
    return ScanSql(CommandText, [this](const QString& name) -> QString {
        const TftParam* p = Params->FindParam(name, 0);
        // A name with no parameter, or one marked KeepAsParam, stays as :name followed by a space,
        // so it does not run into the next token.
        if (!p || p->KeepAsParam)
            return u':' + name + u' ';
        if (p->Value.IsEmptyOrNull())
            return QStringLiteral("null");
        switch (p->DataType) {
        case TftParam::dtNumber:
            return p->Value.ToString();
        case TftParam::dtString: {
            // A quote inside the value is doubled, so a value can never end the literal early.
            QString v = p->Value.ToString();
            // O'Neil becomes 'O''Neil'.
            v.replace(u'\'', QStringLiteral("''"));
            return u'\'' + v + u'\'';
        }
        // Any type other than dtNumber and dtString throws, dtBoolean and dtNone included.
        default:
            throw DLLException(name + QStringLiteral("无效参数类型。"));
        }
    });
}

OleVariant TIdObjectFactory::ValueByType(const QString& name, const TField_& field, const OleVariant& value) const
{
    const quint8 t = field.DataType;
    // For these kinds an empty value becomes null, a boolean becomes 0, and a date passes only for
    // the SQL Server and Oracle kinds. Every other type throws.
    if (TField_::IsTextKind(t) || TField_::IsNumberKind(t) || t == ftAutoInc || t == ftFMTBcd)
        return value.IsEmptyOrNull() ? OleVariant::Null() : value;
    if (t == ftBoolean)
        return value.IsEmptyOrNull() ? OleVariant(qint32(0)) : value;
    if (TField_::IsDateKind(t)) {
        if (value.IsEmptyOrNull())
            return OleVariant::Null();
        if (DbType == dbSqlServer || DbType == dbOracle)
            return value;
        throw DLLException(QStringLiteral("不支持的数据库类型"));
    }
    throw DLLException(QStringLiteral("%1 不支持的参数数值类型").arg(name));
}

OleVariant TIdObjectFactory::GetFieldValue(const QString& rawName) const
{
    // Names are upper-cased first, so "old_qty" reads the old value of field QTY.
    const QString name = rawName.toUpper();
    if (!name.startsWith(QLatin1String("OLD_"))) {
        // Fields are searched before parameters, so a field hides a parameter of the same name.
        if (const TField_* f = FindField(name))
            return ValueByType(name, *f, f->Value);
        const TftParam* p = Params->FindParam(name, 0);
        if (!p)
            throw DLLException(QStringLiteral("%1 参数没有被找到").arg(name));
        if (p->Value.IsEmptyOrNull())
            return OleVariant::Null();
        if (p->DataType == TftParam::dtNumber || p->DataType == TftParam::dtString)
            return p->Value;
        throw DLLException(QStringLiteral("%1 不支持的参数数值类型").arg(name));
    }
    // An OLD_ name is looked up among the fields only. There is no fallback to the parameters.
    const TField_* f = FindField(name.mid(4));
    if (!f)
        throw DLLException(QStringLiteral("%1 参数没有被找到").arg(name));
    return ValueByType(name, *f, f->OldValue);
}

quint8 TIdObjectFactory::GetFieldType(const QString& rawName) const
{
    const QString name = rawName.toUpper();
    if (name.startsWith(QLatin1String("OLD_"))) {
        if (const TField_* f = FindField(name.mid(4)))
            return f->DataType;
        throw DLLException(QStringLiteral("%1 参数没有被找到").arg(name));
    }
    if (const TField_* f = FindField(name))
        return f->DataType;
    if (const TftParam* p = Params->FindParam(name, 0)) {
        // Parameter types are mapped to field types, so any dtNumber parameter reports ftFloat.
        switch (p->DataType) {
        case TftParam::dtNumber:
            return ftFloat;
        case TftParam::dtString:
            return ftString;
        case TftParam::dtBoolean:
            return ftBoolean;
        default:
            return ftUnknown;
        }
    }
    throw DLLException(QStringLiteral("%1 参数没有被找到").arg(name));
}

void TIdObjectFactory::TransformStrings(int direction, IISNTransf* converter)
{
    // Only directions 0 and 1 are handled. Any other direction, or a null converter, leaves the
    // fields unchanged.
    if ((direction != 0 && direction != 1) || !converter)
        return;
    auto convert = [&](OleVariant& v) {
        // An empty variant is converted as an empty text. The value is replaced only when the
        // converter reports that it converted something.
        const QString text = v.IsEmpty() ? QString() : v.ToString();
        bool converted = false;
        const QString result = ConvertText(converter, text, direction == 0, &converted);
        if (converted)
            v = OleVariant(result);
    };
    for (int i = 0; i < GetFieldCount(); ++i) {
        TField_* f = GetField(i);
        // Only text-kind fields are converted, in both their current and old values.
        if (!TField_::IsTextKind(f->DataType))
            continue;
        convert(f->Value);
        convert(f->OldValue);
    }
}

// ---- TCombObj ----

TCombObj::TCombObj()
{
    SetClassName(QStringLiteral("TCombObj"));
    IsCombination = true;
}

void TCombObj::Initialize()
{
    TSingleObj::Initialize();
    // Set again after the base reset, so the object stays a combination.
    IsCombination = true;
}

void TCombObj::AddObject(TIdObjectFactory* child, const QString& name)
{
    // The child is owned before the check, so a rejected child is deleted when the exception
    // leaves.
    std::unique_ptr<TIdObjectFactory> owned(child);
    // Combinations nest only one level: a child that is itself a combination is refused.
    if (child->IsCombination)
        throw DLLException(child->ClassName() + QStringLiteral("不能是组合对象。"));
    child->Parent = this;
    // The child takes the parent's DbType as it is at this moment. Later changes to the parent's
    // value are not copied to it here.
    child->DbType = DbType;
    m_children.emplace_back(name, std::move(owned));
}
