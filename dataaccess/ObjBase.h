#pragma once

#include "uIdIntf.h"
#include "uParamList.h"
#include "uRecord.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// SQL texts of an object, in order, each kept as its lines.
class TSQLCache
{
public:
    void Add(const QString& name, const QString& text);
    int GetCount() const { return static_cast<int>(m_items.size()); }
    QString GetText(int index) const; // lines joined, each followed by CR LF
    void Clear() { m_items.clear(); }

private:
    std::vector<std::pair<QString, QStringList>> m_items;
};

// A :NAME reference found in a SQL text by the object's scanning rules.
struct TSqlReference
{
    QString Name;
};

// Scans a SQL text as the objects do: quotes ('"`) toggle a literal, "::" outside a literal is one
// colon, ":" starts a reference that runs to a line break, space, ")", ",", ";" or the end; a name
// may be put between quotes. The callback renders each reference; the rest is copied.
QString ScanSql(const QString& text, const std::function<QString(const QString& name)>& render);
// The names referenced by a text, in order of appearance.
QStringList SqlReferences(const QString& text);

class TCombObj;

// The common base of business objects that read or write table rows: a record whose fields are the
// columns of the row being worked on, plus the object's SELECT, parameters, SQL caches, children and
// hooks. Agents drive it through Intf().
class TIdObjectFactory : public TRecord_
{
public:
    TIdObjectFactory();
    ~TIdObjectFactory() override;

    void Initialize() override;
    void CreateFromDataSet(const TAbstractDataSet& dataSet) override;

    // The definition hook: key fields, SELECT, SQL caches, children.
    virtual void InitObject() { }
    virtual bool BeforeUpdateBatch(IaAgent* agent) = 0;
    virtual bool BeforeOpenRecord(IaAgent* agent) = 0;
    virtual bool BeforeInsertRecord(IaAgent* agent) = 0;
    virtual bool BeforeModifyRecord(IaAgent* agent) = 0;
    virtual bool BeforeDeleteRecord(IaAgent* agent) = 0;
    virtual bool BeforeUpdateRecord(IaAgent* agent, int updateKind, bool& applied) = 0;
    virtual bool AfterUpdateBatch(IaAgent* agent) = 0;

    // The SELECT with every parameter value rendered into it.
    virtual QString GetSelectSQL() const;
    virtual int GetUpdateSQLCount() const { return UpdateSQL.GetCount(); }
    virtual int GetDeleteSQLCount() const { return DeleteSQL.GetCount(); }
    virtual int GetInsertSQLCount() const { return InsertSQL.GetCount(); }
    virtual QString GetUpdateSQL(int index) const { return UpdateSQL.GetText(index); }
    virtual QString GetDeleteSQL(int index) const { return DeleteSQL.GetText(index); }
    virtual QString GetInsertSQL(int index) const { return InsertSQL.GetText(index); }
    virtual void ParseParams(const QString& text);
    virtual TftParam* FindParam(const QString& name) const { return Params->FindParam(name, 0); }

    void SetCommandText(const QString& text);
    void SetUpdateBySQL(bool flag) { UpdateBySQL = flag; }
    int GetChildCount() const { return static_cast<int>(m_children.size()); }
    TIdObjectFactory* GetChild(int index) const;
    QString GetChildName(int index) const;

    // A field's value, "OLD_" + name for its old value, or a group-0 parameter's value.
    OleVariant GetFieldValue(const QString& name) const;
    quint8 GetFieldType(const QString& name) const;
    // Direction 0 converts texts to the server's script, 1 to the client's.
    void TransformStrings(int direction, IISNTransf* converter);

    // The registered class name the object was made under (or its own class's name).
    QString ClassName() const { return m_className; }
    void SetClassName(const QString& name) { m_className = name; }

    IIdObjectFactory* Intf() { return m_intf.get(); }

    TSQLCache DeleteSQL;
    TSQLCache UpdateSQL;
    TSQLCache InsertSQL;
    QString CommandText;
    TCombObj* Parent = nullptr;
    std::unique_ptr<TftParamList> Params;
    TAbstractDataSet* DataSet = nullptr; // bound by a form; not owned
    bool IsClientDataSet = false;
    bool IsCombination = false;
    bool UpdateBySQL = false;
    int DbType = 0;
    QString ProviderKeyFields;

protected:
    friend class TCombObj;
    std::vector<std::pair<QString, std::unique_ptr<TIdObjectFactory>>> m_children;

private:
    OleVariant ValueByType(const QString& name, const TField_& field, const OleVariant& value) const;
    QString m_className = QStringLiteral("TIdObjectFactory");
    std::unique_ptr<IIdObjectFactory> m_intf;
};

// An object over one table; every hook answers true.
class TSingleObj : public TIdObjectFactory
{
public:
    TSingleObj() { SetClassName(QStringLiteral("TSingleObj")); }
    void InitObject() override { TIdObjectFactory::InitObject(); }
    bool BeforeUpdateBatch(IaAgent*) override { return true; }
    bool BeforeOpenRecord(IaAgent*) override { return true; }
    bool BeforeInsertRecord(IaAgent*) override { return true; }
    bool BeforeModifyRecord(IaAgent*) override { return true; }
    bool BeforeDeleteRecord(IaAgent*) override { return true; }
    bool BeforeUpdateRecord(IaAgent*, int, bool& applied) override
    {
        applied = false;
        return true;
    }
    bool AfterUpdateBatch(IaAgent*) override { return true; }
};

// A header object with line objects saved together.
class TCombObj : public TSingleObj
{
public:
    TCombObj();
    void Initialize() override;
    // Takes ownership of the child; a combination cannot be a child.
    void AddObject(TIdObjectFactory* child, const QString& name = {});
};
