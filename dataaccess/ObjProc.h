#pragma once

#include "uIdIntf.h"
#include "uParamList.h"

#include <QString>

#include <memory>
#include <vector>

// The base of operation objects (audit, un-audit, delete, month-end steps): run once with a parameter
// list and answer with a reply text. Without a subclass it runs the database procedure named by the
// parameter PROC_NAME.
class TProcObj : public IIdProcObject
{
public:
    // Takes the caller's parameters of every group.
    explicit TProcObj(IIdParamList* params = nullptr);
    ~TProcObj() override;

    virtual bool Execute(IaAgent* agent, TftParamList* params);
    virtual bool ExecuteMsg(IaAgent* agent, TftParamList* params, OleVariant& msg);

    void SetMessage(const QString& text) { Message = OleVariant(text); }
    QString GetMessageStr() const;

    // IIdProcObject
    bool Run(IaAgent* agent, bool withMessage) override;
    QString GetMessageText() const override;
    OleVariant GetMessage() const override { return Message; }

    std::unique_ptr<TftParamList> Params;
    OleVariant Message;
};

// A message record the server can deliver to the client.
class TGqqDataBlock : public IGqqDataBlock
{
public:
    qint32 IntD() const override { return m_intD; }
    QString TextA() const override { return m_textA; }
    QString TextC() const override { return m_textC; }
    QString TextE() const override { return m_textE; }
    qint32 IntE() const override { return m_intE; }
    QString TextB() const override { return m_textB; }
    OleVariant Data() const override { return m_data; }
    qint32 IntA() const override { return m_intA; }
    qint32 IntB() const override { return m_intB; }
    qint32 IntC() const override { return 0; }
    QString TextD() const override { return m_textD; }
    qint32 IntF() const override { return 0; }

    void SetTextA(const QString& v) { m_textA = v; }
    void SetTextB(const QString& v) { m_textB = v; }
    void SetTextC(const QString& v) { m_textC = v; }
    void SetTextD(const QString& v) { m_textD = v; }
    void SetTextE(const QString& v) { m_textE = v; }
    void SetIntA(qint32 v) { m_intA = v; }
    void SetIntB(qint32 v) { m_intB = v; }
    void SetIntD(qint32 v) { m_intD = v; }
    void SetIntE(qint32 v) { m_intE = v; }
    void SetData(const OleVariant& v) { m_data = v; }

private:
    QString m_textA;
    qint32 m_intA = 0;
    qint32 m_intB = 0;
    qint32 m_intD = 0;
    qint32 m_intE = 0;
    OleVariant m_data;
    QString m_textB;
    QString m_textC;
    QString m_textD;
    QString m_textE;
};

// One account set, the seven values of its row in order.
struct TLoginBlock
{
    qint32 Value1 = 0;
    QString Name;
    QString ConnStr;
    QString Text4;
    qint32 Value5 = 0;
    qint32 DbId = 0;
    qint32 Value7 = 0;
};

// The account sets an agent reports for the login dialog.
class TLoginDataBlock : public IIdLoginDataBlock
{
public:
    void Add(TLoginBlock* block) { m_items.emplace_back(block); } // takes ownership
    void Clear() { m_items.clear(); }
    const TLoginBlock& At(int index) const;

    int GetCount() const override { return static_cast<int>(m_items.size()); }
    QString GetName(int index) const override { return At(index).Name; }
    QString GetConnStr(int index) const override { return At(index).ConnStr; }
    int GetDbId(int index) const override { return At(index).DbId; }

    // A list of n account sets travels as one array of 7 n variants.
    OleVariant ToVariant() const;
    static void FromVariant(const OleVariant& data, TLoginDataBlock& out);

private:
    std::vector<std::unique_ptr<TLoginBlock>> m_items;
};
