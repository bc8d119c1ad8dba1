#pragma once

#include "DataPacket.h"
#include "uIdIntf.h"

#include <memory>

class TDBProvider;
class TDataSet;

// One level of a delta and the source its rows are applied to. Deltas here have one level: the data
// sets the agents open have no nested data sets.
class THSUpdateTree
{
public:
    explicit THSUpdateTree(TDBProvider* provider);
    ~THSUpdateTree();
    void BindSource(TDataSet* source);
    // Takes the delta and reads its columns' flags and origins; decides the provider's update mode.
    void LoadDelta(const TDelta& delta);
    void Clear();

    TDBProvider* Provider;
    TDataSet* Source = nullptr;
    std::unique_ptr<TDeltaDataSet> Delta;
};

// Applies a delta row by row through the provider's business object.
class THSDataSetResolver
{
public:
    explicit THSDataSetResolver(TDBProvider* provider);
    void ApplyTree(THSUpdateTree& tree, const TDelta& delta);

private:
    void Walk(THSUpdateTree& node);
    void ApplyRow(THSUpdateTree& node);
    void DoModify(THSUpdateTree& node, IIdObjectFactory* object);
    void DoInsert(THSUpdateTree& node, IIdObjectFactory* object);
    void DoDelete(THSUpdateTree& node, IIdObjectFactory* object);
    void CopyRowToSource(THSUpdateTree& node);
    void RunTexts(IIdObjectFactory* object, int kind);

    TDBProvider* m_provider;
};

// The object as the parameter source of its own SQL texts: a column name gives the row's value,
// OLD_ + column name the value before the change, any other name the object's parameter.
class TObjectParamSource : public IIdParamList
{
public:
    explicit TObjectParamSource(IIdObjectFactory* object)
        : m_object(object)
    { }
    OleVariant GetValue(const QString& name) const override { return m_object->GetFieldValue(name); }
    QString GetAsString(const QString& name) const override { return GetValue(name).ToString(); }
    qint32 GetAsInteger(const QString& name) const override { return GetValue(name).ToInt(); }
    double GetAsFloat(const QString& name) const override { return GetValue(name).ToDouble(); }
    quint8 GetFieldType(const QString& name) const override { return m_object->GetFieldType(name); }
    // Everything by position or that writes goes to the object's own parameters.
    void SetParamsStr(const QString& text) override { Params()->SetParamsStr(text); }
    QString GetParamsStr(int group) const override { return Params()->GetParamsStr(group); }
    int GetCount() const override { return Params()->GetCount(); }
    OleVariant GetValueAt(int i) const override { return Params()->GetValueAt(i); }
    QString GetAsStringAt(int i) const override { return Params()->GetAsStringAt(i); }
    qint32 GetAsIntegerAt(int i) const override { return Params()->GetAsIntegerAt(i); }
    double GetAsFloatAt(int i) const override { return Params()->GetAsFloatAt(i); }
    void SetValue(const QString& n, const OleVariant& v) override { Params()->SetValue(n, v); }
    void SetAsString(const QString& n, const QString& t) override { Params()->SetAsString(n, t); }
    void SetAsInteger(const QString& n, qint32 v) override { Params()->SetAsInteger(n, v); }
    void SetAsFloat(const QString& n, double v) override { Params()->SetAsFloat(n, v); }
    void SetValueAt(int i, const OleVariant& v) override { Params()->SetValueAt(i, v); }
    void SetAsStringAt(int i, const QString& t) override { Params()->SetAsStringAt(i, t); }
    void SetAsIntegerAt(int i, qint32 v) override { Params()->SetAsIntegerAt(i, v); }
    void SetAsFloatAt(int i, double v) override { Params()->SetAsFloatAt(i, v); }

private:
    IIdParamList* Params() const { return m_object->GetParams(); }
    IIdObjectFactory* m_object;
};
