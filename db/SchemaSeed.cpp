// The rows a new database needs so that the super user can log in and work: the first company, the
// super user's account and password rows, the system parameters with their defaults, the code rows
// that the programs treat as always present, and the version rows. Each row is inserted only when
// its key is absent, so running the schema command again never overwrites an operator's choice.

#include "SchemaDefs.h"

#include <QDate>

#ifndef VELRA_VERSION
#define VELRA_VERSION "0.0.0"
#endif

namespace DbSchema {
namespace {
const QString kFirstCompany = QStringLiteral("001");

struct TParaSeed
{
    const char* id;
    const char* value; // nullptr: NULL
    const char* caption;
};

// The parameter form's twenty-one parameters with its defaults, then the rows the login and the
// session read. The value is the index of the chosen option as text.
const TParaSeed g_params[] = {
    {"IsZeroStor", "0", "负库存是否销售"},
    {"WRITETOINPRICE", "0", "将最新进价回写到货品档案"},
    {"WRITETOOUTPRICE", "0", "将最新销售价回写到货品档案"},
    {"GETLASTIN", "0", "进货时取该货商最近进价"},
    {"SELPRODMODE", "1", "选择货品方式"},
    {"IsOffline_sell", "1", "销售时货品件数累加"},
    {"cleanScreen", "0", "出货时:出货价低于进价"},
    {"cbbWAY_PRICE", "2", "销售时价格走向"},
    {"FocusModal", "1", "登录后台时开始定位的模块"},
    {"CalcDate", "0", "月结日期"},
    {"BAKKG", "0", "是否自动备份"},
    {"BAKT", "0", "备份周期"},
    {"BAKTYPE", "0", "备份方式"},
    {"BAKNAME", "0", "备份文件处理方式"},
    {"IsChange", "0", "前台登录框信息可更改"},
    {"checkStorage", "0", "前台销售检测库存"},
    {"IsRck", "0", "月结时是否成本核算"},
    {"CostCalcType", "0", "成本核算方式"},
    {"StorCalcType", "1", "仓库成本核算方式"},
    {"REBARCODE", "0", "货品档案条码允许重复"},
    {"DownTYPE", "0", "联机时下载货品/库存"},
    {"CbbAPrice", "2", "售价小数位"},
    {"CbbBUY_APrice", "2", "进价小数位"},
};

QVariant Null()
{
    return QVariant(QMetaType::fromType<QString>());
}

TSeedRow Row(const char* table, const QStringList& columns, const QList<QVariant>& values)
{
    return TSeedRow{QLatin1String(table), columns, values, 2};
}
} // namespace

QList<TSeedRow> SeedRows()
{
    const QStringList companyCols = {
        QStringLiteral("COMP_ID"), QStringLiteral("COMP_NAME"), QStringLiteral("SHORT_NAME"), QStringLiteral("FLAG")};
    const QStringList paraCols = {
        QStringLiteral("COMP_ID"), QStringLiteral("PARA_ID"), QStringLiteral("VALUE"), QStringLiteral("PARA_SIMPNAME")};
    const QStringList basicCols = {QStringLiteral("SORT"),
        QStringLiteral("BAS_ID"),
        QStringLiteral("BAS_NAME"),
        QStringLiteral("ORDERNO"),
        QStringLiteral("FLAG")};
    const QStringList verCols = {QStringLiteral("VER_ID"), QStringLiteral("VER_V")};

    QList<TSeedRow> rows;
    rows << Row("CA_COMPANY", companyCols, {kFirstCompany, QStringLiteral("本公司"), QStringLiteral("本公司"), "0"});

    // The super user is not a user row: the login reads these two parameter rows. The password is
    // kept enciphered; the cipher of the empty default password is the empty text.
    rows << Row("BAS_PARA", paraCols, {kFirstCompany, QStringLiteral("ADMIN"), Null(), QStringLiteral("admin")});
    rows << Row("BAS_PARA", paraCols, {kFirstCompany, QStringLiteral("PASSWRD"), Null(), QStringLiteral("")});

    for (const TParaSeed& p : g_params)
        rows << Row("BAS_PARA",
            paraCols,
            {kFirstCompany,
                QString::fromUtf8(p.id),
                p.value ? QVariant(QString::fromUtf8(p.value)) : Null(),
                QString::fromUtf8(p.caption)});
    rows << Row("BAS_PARA",
        paraCols,
        {kFirstCompany,
            QStringLiteral("StartYear"),
            QDate::currentDate().toString(QStringLiteral("yyyyMMdd")),
            QStringLiteral("开帐年月")});
    // The session's currency list reads these rows; the audits write 'RMB'.
    rows << Row("BAS_PARA", paraCols, {kFirstCompany, QStringLiteral("cbbCurr"), "RMB", QStringLiteral("人民币")});
    rows << Row(
        "BAS_CURR", {QStringLiteral("CURR_ID"), QStringLiteral("CURR_NAME")}, {"RMB", QStringLiteral("人民币")});

    rows << Row("BAS_STORAGE",
        {QStringLiteral("COMP_ID"), QStringLiteral("STOR_ID"), QStringLiteral("STOR_NAME"), QStringLiteral("FLAG")},
        {kFirstCompany, "001", QStringLiteral("总仓"), "0"});

    // The unit the import falls back to, the protected colour and the protected payment method.
    rows << Row("BAS_BASIC", basicCols, {"1", "001", QStringLiteral("无"), 1, "0"});
    rows << Row("BAS_BASIC", basicCols, {"2", "001", QStringLiteral("无"), 1, "0"});
    rows << Row("BAS_BASIC", basicCols, {"8", "001", QStringLiteral("现金"), 1, "0"});

    rows << Row("BAS_VER", verCols, {"ProductVer", QStringLiteral(VELRA_VERSION)});
    rows << Row("BAS_VER", verCols, {"EXEVER", QStringLiteral(VELRA_VERSION)});
    return rows;
}

} // namespace DbSchema
