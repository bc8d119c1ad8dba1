/*
 * Declares the parameter list that crosses the agent boundary as the abstract IIdParamList, and
 * TftParamList, which implements it over a vector of TftParam objects that it owns. Each
 * position-based override in TftParamList fetches the parameter through GetParam and then calls
 * that parameter's own accessor. TftParamList cannot be copied; Assign is the declared way to take
 * over another list's parameters. TftParam has a non-owning pointer back to a list.
 */
#pragma once

#include "uOleVariant.h"

#include <QString>

#include <memory>
#include <vector>

// The parameter list of a business-object request as reached across the agent boundary.
// Methods by name work on group 0.
class IIdParamList
{
public:
    virtual ~IIdParamList() = default;
    virtual void SetParamsStr(const QString& text) = 0; // groups taken from the text
    virtual QString GetParamsStr(int group) const = 0;
    virtual int GetCount() const = 0; // all groups
    virtual OleVariant GetValue(const QString& name) const = 0;
    virtual QString GetAsString(const QString& name) const = 0;
    virtual qint32 GetAsInteger(const QString& name) const = 0;
    virtual double GetAsFloat(const QString& name) const = 0;
    virtual OleVariant GetValueAt(int index) const = 0;
    virtual QString GetAsStringAt(int index) const = 0;
    virtual qint32 GetAsIntegerAt(int index) const = 0;
    virtual double GetAsFloatAt(int index) const = 0;
    virtual quint8 GetFieldType(const QString& name) const = 0;
    virtual void SetValue(const QString& name, const OleVariant& value) = 0;
    virtual void SetAsString(const QString& name, const QString& text) = 0;
    virtual void SetAsInteger(const QString& name, qint32 n) = 0;
    virtual void SetAsFloat(const QString& name, double x) = 0;
    virtual void SetValueAt(int index, const OleVariant& value) = 0;
    virtual void SetAsStringAt(int index, const QString& text) = 0;
    virtual void SetAsIntegerAt(int index, qint32 n) = 0;
    virtual void SetAsFloatAt(int index, double x) = 0;
};

class TftParamList;

// One typed, named parameter. A new parameter holds Null.
class TftParam
{
public:
    // Values for DataType. SetDataType takes any quint8, so the setter does not refuse other
    // codes.
    enum : quint8
    {
        dtNone = 0,
        dtNumber = 1,
        dtString = 2,
        dtBoolean = 3
    };

    explicit TftParam(TftParamList* owner = nullptr);

    quint8 DataType = dtNone;
    QString Name;
    OleVariant Value = OleVariant::Null();
    bool KeepAsParam = false;
    // Group defaults to 0, the same group that FindParam, ParamByName and AddParam default to.
    int Group = 0;

    QString GetAsString() const { return Value.ToString(); }
    qint32 GetAsInteger() const { return Value.ToInt(); }
    double GetAsFloat() const { return Value.ToDouble(); }
    void SetAsString(const QString& text);
    void SetAsInteger(qint32 n);
    void SetAsFloat(double x);
    void SetValue(const OleVariant& v); // the type follows the variant's kind
    // These setters assign directly with no check, so a rename does not look for a clash with
    // another name in the owning list.
    void SetName(const QString& name) { Name = name; }
    void SetDataType(quint8 type) { DataType = type; }
    void SetKeepAsParam(bool keep) { KeepAsParam = keep; }

    TftParamList* Owner() const { return m_owner; }

private:
    friend class TftParamList;
    // Non-owning back-pointer. TftParamList is a friend and so can set it; the list frees the
    // parameter, not the other way round.
    TftParamList* m_owner;
};

// An ordered, owning list of parameters; a parameter is identified by its name (any case) and group.
class TftParamList : public IIdParamList
{
public:
    TftParamList() = default;
    ~TftParamList() override;
    // Copying is deleted because m_items holds unique_ptr objects.
    TftParamList(const TftParamList&) = delete;
    TftParamList& operator=(const TftParamList&) = delete;

    void Clear();
    int Count() const { return static_cast<int>(m_items.size()); }
    TftParam* GetParam(int index) const; // throws on a position out of range
    TftParam* FindParam(const QString& name, int group = 0) const;
    TftParam* ParamByName(const QString& name, bool create = false, int group = 0);
    TftParam* AddParam(const QString& name, const OleVariant& value, quint8 dataType, int group = 0);
    void InsertParam(TftParam* param, bool checkDuplicate); // takes ownership
    QString GetParamsStr(int group) const override;
    // The interface's one-argument SetParamsStr forwards here with group -1.
    void SetParamsStr(const QString& text, int group);
    // Copies every parameter of another list into this one (by name and group).
    void Assign(const TftParamList& other);

    // IIdParamList
    void SetParamsStr(const QString& text) override { SetParamsStr(text, -1); }
    int GetCount() const override { return Count(); }
    OleVariant GetValue(const QString& name) const override;
    QString GetAsString(const QString& name) const override;
    qint32 GetAsInteger(const QString& name) const override;
    double GetAsFloat(const QString& name) const override;
    // Each read by position uses whatever parameter GetParam returns for that position, then that
    // parameter's own conversion.
    OleVariant GetValueAt(int index) const override { return GetParam(index)->Value; }
    QString GetAsStringAt(int index) const override { return GetParam(index)->GetAsString(); }
    qint32 GetAsIntegerAt(int index) const override { return GetParam(index)->GetAsInteger(); }
    double GetAsFloatAt(int index) const override { return GetParam(index)->GetAsFloat(); }
    quint8 GetFieldType(const QString& name) const override;
    void SetValue(const QString& name, const OleVariant& value) override;
    void SetAsString(const QString& name, const QString& text) override;
    void SetAsInteger(const QString& name, qint32 n) override;
    void SetAsFloat(const QString& name, double x) override;
    // Writes by position call TftParam's setters on the parameter from GetParam, so type handling
    // is the same as setting through the parameter itself.
    void SetValueAt(int index, const OleVariant& value) override { GetParam(index)->SetValue(value); }
    void SetAsStringAt(int index, const QString& text) override { GetParam(index)->SetAsString(text); }
    void SetAsIntegerAt(int index, qint32 n) override { GetParam(index)->SetAsInteger(n); }
    void SetAsFloatAt(int index, double x) override { GetParam(index)->SetAsFloat(x); }

private:
    const TftParam* Existing(const QString& name) const; // group 0, or "%s参数没有找到。"
    // Each parameter lives on the heap behind a unique_ptr. A TftParam* handed out therefore stays
    // valid when the vector grows, until that parameter's unique_ptr is destroyed.
    std::vector<std::unique_ptr<TftParam>> m_items;
};
