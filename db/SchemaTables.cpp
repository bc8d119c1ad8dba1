// The tables of Velra's database. Each entry names the table, its primary key, its columns and its
// extra indexes; the DDL of both kinds is generated from these entries (SchemaDdl.cpp).
//
// A column is written NAME[:type][!][=default]:
//   no type  TEXT (ids, codes, kinds, flags, states, names, "YYYYMMDD" dates)
//   :ci      text compared without regard to case (COLLATE NOCASE / citext)
//   :m       NUMERIC(18,4): money, quantities, prices, rates, unit factors, costs
//   :n3 :n6  NUMERIC(18,3) / NUMERIC(18,6), where a column's precision is given
//   :i       INTEGER          :id  generated integer primary key
//   :b       BOOLEAN          :blob  BLOB / BYTEA
//   :at      AutoTime, the row version a trigger raises on every update
//   !        NOT NULL (key columns are NOT NULL anyway)
//   =v       DEFAULT 'v'
// An index is written "[unique ]col, col, ...". A table marked with an archive twin also gets
// HIS_<name>: the same columns plus YEAR_MONTH, the same key, no trigger.
//
// To add a table: add an entry here (and a seed row in SchemaSeed.cpp if the programs need one);
// the next run of the schema command creates it in existing databases too.

#include "SchemaDefs.h"

#include <stdexcept>

namespace DbSchema {
namespace {

// Bits combined in TSpec::flags and tested with "&". Archived asks TCatalogue for an HIS_ twin of
// the table. Work sends the table to the work list instead. Because TCatalogue tests Work first
// and skips the rest of the entry, a table with both bits set gets no twin.
enum TFlags
{
    // An ordinary table: no archive twin, created by the schema.
    None = 0,
    Archived = 1,
    // A per-connection work table: kept out of Tables(), so nothing that walks Tables() sees it;
    // it is reached through WorkTables() and FindTable.
    Work = 2
};

// One compact table entry of g_specs, turned into a TTable by ParseSpec. Every text is split on
// single spaces, so no name, type code or default may contain a space.
struct TSpec
{
    const char* name;
    // The primary key column names, separated by spaces. The empty text means no primary key
    // (POS_SALES, SYS_OPLOG, SYS_RESULT). Each name must match a column, compared without regard
    // to case, or ParseSpec throws.
    const char* key;
    // The column tokens in NAME[:type][!][=default] form, in the order the TTable keeps them.
    const char* columns;
    int flags;
    // Each entry is "[unique ]col, col" as raw SQL. The position of an entry in this list, counted
    // from 1, becomes the suffix of the generated index name. Moving entries therefore renames the
    // indexes.
    QList<const char*> indexes;
};

// clang-format off
const TSpec g_specs[] = {
    // --- Money documents and the payables/receivables ledger
    {"BANK_ADJUST", "COMP_ID ADJU_ID",
     "COMP_ID ADJU_ID ADJU_DATE ACCO_ID ACCO_MONEY:m NEW_MONEY:m ORDER_NUM TRAN_PERSON BRIDF NOTE OP CHECK_DATE"
     " ASSESSOR BILL_STATE", None, {"COMP_ID, ADJU_DATE"}},
    {"BANK_EXPENSEDATA", "COMP_ID EXPE_ID ASEQ",
     "COMP_ID EXPE_ID ASEQ:i SEQ:i SORT_ID DEPT HAPP_DAY HAPP_MONEY:m AMONEY:m TRAN_PERSON PAYEE BRIDF NOTE", None,
     {"COMP_ID, HAPP_DAY"}},
    {"BANK_EXPENSEORDER", "COMP_ID EXPE_ID",
     "COMP_ID EXPE_ID REG_DATE ACCO_ID ORDER_NUM CHECK_DATE ASSESSOR BILL_STATE OP NOTE", None, {}},
    {"BANK_OTHER", "COMP_ID OTHER_ID",
     "COMP_ID OTHER_ID ACCO_ID TYPE BILL_DATE AMONEY:m TRAN_PERSON OP NOTE ASSESSOR CHECK_DATE", None,
     {"COMP_ID, BILL_DATE"}},
    {"BANK_PAY", "COMP_ID DEAL_ID",
     "COMP_ID DEAL_ID PAY_SORT NUM CUST_ID CURR_ID BILL_DATE DEAL_DATE PAY_ID MUST_PAY:m ALREADY_PAY:m BILL_STATE OP"
     " NOTE", None, {"COMP_ID, PAY_SORT, NUM", "COMP_ID, CUST_ID, BILL_STATE"}},
    {"BANK_RECE", "COMP_ID DEPO_ID",
     "COMP_ID DEPO_ID RECE_SORT NUM CUST_ID CURR_ID BILL_DATE DEPO_DATE PAY_ID MUST_RECE:m ALREADY_RECE:m BILL_STATE"
     " OP NOTE", None, {"COMP_ID, RECE_SORT, NUM", "COMP_ID, CUST_ID, BILL_STATE"}},

    // --- Master data
    {"BAS_BANK", "COMP_ID ACCO_ID",
     "COMP_ID ACCO_ID ACCO_NAME SHORT_NAME CODE TEL MOBILE FAX ZIP ADDRESS EMAIL WEB LINKMAN BANK_NAME BANK_ACCOUNT"
     " CASH_CHECK TRAN_CHECK ACCO_TYPE CREATE_DATE AMONEY:m ACCO_MONEY:m CURR_ID OP FLAG=0 MAKE:i", None, {}},
    {"BAS_BARCODE", "BARCODE", "BARCODE PROD_NAME APRICE:m", None, {}},
    {"BAS_BARCODEXPAND", "COMP_ID BARCODE", "COMP_ID BARCODE PROD_ID", None, {}},
    {"BAS_BASIC", "SORT BAS_ID", "SORT BAS_ID BAS_NAME ORDERNO:i FLAG=0 NOTE", None, {}},
    {"BAS_COST", "COMP_ID BILL_ID PROD_ID",
     "COMP_ID BILL_ID PROD_ID MANN_ID UNIT_SORT UNIT_ID OLD_APRICE:m REBATE:m APRICE:m PROD_DATE OLD_PRICE:m", None,
     {"COMP_ID, MANN_ID, PROD_ID, PROD_DATE"}},
    {"BAS_CURR", "CURR_ID", "CURR_ID CURR_NAME", None, {}},
    {"BAS_CUST", "COMP_ID CUST_TYPE CUST_ID",
     "COMP_ID CUST_TYPE CUST_ID CUST_NAME SHORT_NAME CODE CUST_SORT SORT_ID CREDIT_GRADE SHIP_ID PAY_ID TERM_ID"
     " PRIC_GRADE SALEMAN BANK ACCOUNTS CURR_ID CUST_MONEY:m TEL MOBILE FAXES ADDRESS ZIP EMAIL WEB LINKMAN TAX_NUM"
     " CORP_DEPUTY MAIN_PROD TAX_RATE:m CREATE_DATE OP FLAG=0 NOTE", None, {"COMP_ID, CUST_ID"}},
    {"BAS_CUSTOMER", "COMP_ID CUST_ID",
     "COMP_ID CUST_ID CUST_NAME SEX BIRTHDAY lunarbirth CARD_CODE CERT_CODE OFFI_TELE FAMI_TELE FAMI_ADDR POSTALCODE"
     " PRICE_ID HYLB SND_DATE SND_USER SND_POS INTEGRAL:m TotalInte:m TYPE", None, {}},
    {"BAS_CUSTPRICE", "COMP_ID BILL_ID PROD_ID",
     "COMP_ID BILL_ID PROD_ID CUST_ID UNIT_SORT UNIT_ID OLD_APRICE:m REBATE:m APRICE:m PROD_DATE OLD_PRICE:m", None,
     {"COMP_ID, CUST_ID, PROD_ID, PROD_DATE"}},
    {"BAS_GRADEPRICE", "COMP_ID PROD_ID UNIT_SORT PRIC_GRADE",
     "COMP_ID PROD_ID UNIT_SORT PRIC_GRADE OPRICE:m REBATE:m APRICE:m NOTE", None, {}},
    {"BAS_IMAGE", "IMAGE_ID", "IMAGE_ID", None, {}},
    {"BAS_MONTHSTOR", "COMP_ID YEARMONTH STOR_ID PROD_ID",
     "COMP_ID YEARMONTH STOR_ID PROD_ID STOR_QTY:m AMONEY:m COST:m", None, {"COMP_ID, PROD_ID"}},
    {"BAS_MONTHSTOREXPAND", "COMP_ID YEARMONTH STOR_ID PROD_ID TRAIT_ONE TRAIT_TWO",
     "COMP_ID YEARMONTH STOR_ID PROD_ID TRAIT_ONE TRAIT_TWO STOR_QTY:m", None, {}},
    {"BAS_PARA", "COMP_ID PARA_ID",
     "COMP_ID PARA_ID:ci VALUE PARA_SIMPNAME PARA_OTHERNAME PARA_TWNAME MODE", None, {}},
    {"BAS_PRICE", "COMP_ID PROD_ID UNIT_SORT",
     "COMP_ID PROD_ID UNIT_SORT REF_PRICE:m REF_REABTE:m APRICE:m RETAIL_PRICE:m TRADE_PRICE:m MEMB_PRICE:m"
     " MEMB_REBATE:m Promotion:m QTY:m NEW_INPRICE:m YDCOST:m FEDIT PRICE:m REBATE:m MODE FLAG END_TIME", None, {}},
    {"BAS_PRICEDEFINE", "", "COMP_ID", None, {"COMP_ID"}},
    {"BAS_PROD", "COMP_ID PROD_ID",
     "COMP_ID PROD_ID PROD_CODE PROD_NAME SHORT_NAME PROD_SPEC CODE SORT_ID MANU_ID CALC_UNITS SMALL_UNIT"
     " SMALL_CHANGE:m BIG_UNIT BIG_CHANGE:m BARCODE SMALL_BARCODE BIG_BARCODE COLOR PROD_CLASS Container AREA DEF_STOR"
     " Trait_One Trait_Two IMAGE_ID TAX_RATE:m PROD_SOUR ABC UNIT_WEIGHT:m DELI_DATE WeightFlag IS_PREF ATIME BATCH"
     " SIZE CREATE_DATE OP FLAG=0 NOTE selflag:b", None, {"COMP_ID, BARCODE", "COMP_ID, SORT_ID"}},
    {"BAS_PROSTORAGE", "COMP_ID STOR_ID PROD_ID",
     "COMP_ID STOR_ID PROD_ID STOR_QTY:m COST:m AMONEY:m DOWN_SAFE_QTY:m", None, {"COMP_ID, PROD_ID"}},
    {"BAS_PROSTORAGEEXPAND", "COMP_ID STOR_ID Prod_ID Trait_One Trait_Two",
     "COMP_ID STOR_ID Prod_ID Trait_One Trait_Two STOR_QTY:m", None, {}},
    {"BAS_SORT", "COMP_ID SORT SORT_ID", "COMP_ID SORT SORT_ID SORT_NAME ORDERNO:i FLAG=0 NOTE", None, {}},
    {"BAS_STORAGE", "COMP_ID STOR_ID", "COMP_ID STOR_ID STOR_NAME UPSTOR_ID MANAGE_PERS FLAG=0 NOTE", None, {}},
    {"BAS_VER", "VER_ID", "VER_ID VER_V EFILE:blob", None, {}},

    // --- Purchase documents
    {"BUY_INPUTDATA", "COMP_ID INPUT_ID PROD_ID",
     "COMP_ID INPUT_ID PROD_ID SEQ:i STOR_ID UNIT_SORT UNIT_ID UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m AMONEY:m"
     " CALC_MONEY:m OLD_APRICE:m REBATE:m NOTE CHECK_QTY:m DISCOUNT:m TAX_RATE:m TAX:m", Archived,
     {"COMP_ID, STOR_ID, PROD_ID"}},
    {"BUY_INPUTORDER", "COMP_ID INPUT_ID",
     "COMP_ID INPUT_ID CUST_BILLID CUST_ID BILL_DATE STOR_ID BUYER PO_ID STOCK_ID CURR_ID ALLMONEY:m ALLQTY:m NOTE OP"
     " CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime:at INPUT_DATE PAY_ID TERM_ID SHIP_ID SHIP_ADDR SOUR_FLAG"
     " CONT_TAX EXCH_RATE:m FREIGHT:m PROC_RATE:m POUNDAGE:m", Archived, {"COMP_ID, BILL_DATE", "COMP_ID, PO_ID"}},
    {"BUY_PAYMENTDATA", "COMP_ID PAYMENT_ID SEQ",
     "COMP_ID PAYMENT_ID SEQ:i DEAL_ID SOURCE_NUM SOURCE_PAY:m ALREADY_PAY:m PAY_MONEY:m REMAIN_PAY:m BRIEF NOTE",
     None, {"COMP_ID, DEAL_ID"}},
    {"BUY_PAYMENTORDER", "COMP_ID PAYMENT_ID",
     "COMP_ID PAYMENT_ID ORDER_MAKE CUST_ID BILL_DATE ACCO_ID STOP_DATE TRAN_PERSON PAY_ID CURR_ID EXCH_RATE:m TOTAL:m"
     " CHEQ_ID CHEQ_DATE OP ASSESSOR CHECK_DATE BILL_STATE NOTE AutoTime:at", None, {"COMP_ID, BILL_DATE"}},
    {"BUY_PODATA", "COMP_ID PO_ID PROD_ID",
     "COMP_ID PO_ID PROD_ID SEQ:i STOR_ID UNIT_ID UNIT_SORT UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m OLD_APRICE:m"
     " REBATE:m AMONEY:m CALC_MONEY:m TAX_RATE:m DELIVER_DATE NOTE CHECK_QTY:m", None, {}},
    {"BUY_POORDER", "COMP_ID PO_ID",
     "COMP_ID PO_ID CUST_ID CUST_BILLID BILL_DATE STOR_ID BUYER CURR_ID PREPAY:m PREPAY_MONEY:m ALLQTY:m ALLMONEY:m"
     " NOTE OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE SHIP_ADDR", None, {"COMP_ID, BILL_DATE"}},
    {"BUY_RETURNDATA", "COMP_ID RETURN_ID PROD_ID",
     "COMP_ID RETURN_ID PROD_ID SEQ:i STOR_ID UNIT_SORT UNIT_ID NOTE UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m AMONEY:m"
     " CALC_MONEY:m OLD_APRICE:m REBATE:m COST:m CHECK_QTY:m DISCOUNT:m TAX_RATE:m TAX:m", Archived,
     {"COMP_ID, STOR_ID, PROD_ID"}},
    {"BUY_RETURNORDER", "COMP_ID RETURN_ID",
     "COMP_ID RETURN_ID CUST_BILLID CUST_ID BILL_DATE STOR_ID BUYER CURR_ID NOTE OP STOCK_ID ALLMONEY:m ALLQTY:m"
     " CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime:at INPUT_DATE PAY_ID TERM_ID SHIP_ID SHIP_ADDR SOUR_FLAG"
     " CONT_TAX EXCH_RATE:m FREIGHT:m PROC_RATE:m POUNDAGE:m", Archived, {"COMP_ID, BILL_DATE"}},

    // --- Organisation and rights
    {"CA_ACCREDIT", "COMP_ID USER_ID IS_USER MODU_ID", "COMP_ID USER_ID IS_USER MODU_ID ATTE_STR", None, {}},
    {"CA_COMPANY", "COMP_ID",
     "COMP_ID COMP_NAME UPCOMP_ID SHORT_NAME CODE TELEPHONE MOBILE FAXES ADDRESS POSTALCODE HOMEPAGE EMAIL LINKMAN"
     " CORP_DEPUTY BANK ACCOUNTS TAX_NUM IMAGE_ID NOTE FLAG", None, {}},
    {"CA_DEPARTMENT", "COMP_ID DEPT_ID", "COMP_ID DEPT_ID DEPT_NAME UPDEPT_ID LINKMAN TELEPHONE NOTE", None, {}},
    {"CA_DEPTDUTY", "COMP_ID DUTY_ID", "COMP_ID DUTY_ID DUTY_NAME UPDUTY_ID DEPT_ID NOTE", None, {}},
    {"CA_MODULE", "COMP_ID MODU_ID",
     "COMP_ID MODU_ID UPMODU_ID ORDER_NO MODU_NAME THS_NAME ENG_NAME FLAG ACC_FLAG", None, {}},
    {"CA_USERS", "COMP_ID USER_ID",
     "COMP_ID USER_ID ACCOUNT:ci USER_NAME PASS_WRD DEPT_ID DUTY_IDS SEX MOBILE FAMI_TELE OFFI_TELE EMAIL FAMI_ADDR"
     " POSTALCODE NOTE WORK_DATE DIMI_DATE BIRTHDAY LUNARBIRTH FLAG", None, {"unique COMP_ID, ACCOUNT"}},
    {"DCT_TABLEXDICT", "TBL_NAME TBL_FIELD",
     "TBL_NAME:ci TBL_FIELD:ci ENG_TITLE CHS_TITLE THS_TITLE FLD_TYPE:i", None, {}},
    {"DCT_XDICTEXT", "TITLE_ID", "TITLE_ID:ci ENG_TITLE CHS_TITLE THS_TITLE STYLE", None, {}},

    // --- Point of sale (written by another program) and the other documents
    {"POS_SALES", "",
     "COMP_ID SAL_ID STOR_ID PROD_ID BILL_DATE ATIME CALC_AMOUNT:m COST:m OP SAL_MAN", Archived,
     {"COMP_ID, SAL_ID, PROD_ID", "COMP_ID, STOR_ID, BILL_DATE, ATIME"}},
    {"POS_STATION", "POS_ID", "POS_ID POS_NAME", None, {}},
    {"PROD_MOUNTDATA", "COMP_ID MOUNT_ID PROD_ID",
     "COMP_ID MOUNT_ID PROD_ID COST:m MOUNT_QTY:m STOR_ID DEPT_ID NOTE", Archived, {}},
    {"PROD_MOUNTORDER", "COMP_ID MOUNT_ID",
     "COMP_ID MOUNT_ID PROD_ID COST:m MOUNT_QTY:m OBJ_STOR_ID MOUNT_USER DEPT_ID BILL_DATE CHECK_DATE ASSESSOR OP"
     " NOTE", Archived, {"COMP_ID, BILL_DATE"}},
    {"PROD_TEARDATA", "COMP_ID TEAR_ID PROD_ID",
     "COMP_ID TEAR_ID PROD_ID COST:m TEAR_QTY:m STOR_ID DEPT_ID NOTE", Archived, {}},
    {"PROD_TEARORDER", "COMP_ID TEAR_ID",
     "COMP_ID TEAR_ID PROD_ID COST:m TEAR_QTY:m OBJ_STOR_ID TEAR_USER DEPT_ID BILL_DATE CHECK_DATE ASSESSOR OP NOTE",
     Archived, {"COMP_ID, BILL_DATE"}},
    {"RCK_STORAGE_ACCOUNT", "", "COMP_ID RCK_MONTH", None, {"COMP_ID, RCK_MONTH"}},
    {"REP_FASTFILE", "",
     "frfFileName:ci! frfFileTitle frfType frfDefault frfBlob:blob", None,
     {"unique frfFileName, (COALESCE(frfType, ''))"}},

    // --- Sales documents
    {"SAL_BACKDATA", "COMP_ID BACK_ID PROD_ID",
     "COMP_ID BACK_ID PROD_ID SEQ:i STOR_ID UNIT_SORT UNIT_ID UNIT_RAGE:m QTY:m CALC_QTY:m AMONEY:m CALC_MONEY:m"
     " APRICE:m OLD_APRICE:m REBATE:m CHECK_QTY:m NOTE COST:m DISCOUNT:m TAX_RATE:m TAX:m", Archived,
     {"COMP_ID, STOR_ID, PROD_ID"}},
    {"SAL_BACKORDER", "COMP_ID BACK_ID",
     "COMP_ID BACK_ID CUST_BILLID CUST_ID BILL_DATE SAL_MAN STOR_ID STOCK_ID CURR_ID FREIGHT:m ALLMONEY:m ALLQTY:m"
     " NOTE OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime:at INPUT_DATE PAY_ID TERM_ID SHIP_ID SHIP_ADDR"
     " SOUR_FLAG CONT_TAX EXCH_RATE:m PROC_RATE:m POUNDAGE:m", Archived, {"COMP_ID, BILL_DATE"}},
    {"SAL_INCOMEDATA", "COMP_ID Income_ID SEQ",
     "COMP_ID Income_ID SEQ:i DEPO_ID SOURCE_NUM SOURCE_RECE:m ALREADY_RECE:m ACCE_MONEY:m REMAIN_RECE:m BRIEF NOTE",
     None, {"COMP_ID, DEPO_ID"}},
    {"SAL_INCOMEORDER", "COMP_ID Income_ID",
     "COMP_ID Income_ID ORDER_MAKES CUST_ID BILL_DATE STOP_DATE ACCO_ID TRAN_PERSON PAY_ID CURR_ID EXCH_RAGE:m TOTAL:m"
     " CHEC_NUM CHEC_DATE OP ASSESSOR NOTE CHECK_DATE BILL_STATE AutoTime:at", None, {"COMP_ID, BILL_DATE"}},
    {"SAL_OUTPUTDATA", "COMP_ID OUT_ID PROD_ID",
     "COMP_ID OUT_ID PROD_ID SEQ:i STOR_ID UNIT_SORT UNIT_ID NOTE UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m OLD_APRICE:m"
     " REBATE:m AMONEY:m CALC_MONEY:m CHECK_QTY:m COST:m DISCOUNT:m TAX_RATE:m TAX:m", Archived,
     {"COMP_ID, STOR_ID, PROD_ID"}},
    {"SAL_OUTPUTORDER", "COMP_ID OUT_ID",
     "COMP_ID OUT_ID CUST_BILLID CUST_ID SAL_MAN STOR_ID BILL_DATE SELL_ID STOCK_ID FREIGHT:m ALLMONEY:m ALLQTY:m"
     " CURR_ID NOTE OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE SHIP_ADDR AutoTime:at INPUT_DATE PAY_ID TERM_ID"
     " SHIP_ID SOUR_FLAG CONT_TAX EXCH_RATE:m PROC_RATE:m POUNDAGE:m", Archived,
     {"COMP_ID, BILL_DATE", "COMP_ID, SELL_ID"}},
    {"SAL_SELLDATA", "COMP_ID SELL_ID PROD_ID",
     "COMP_ID SELL_ID PROD_ID SEQ:i STOR_ID UNIT_ID UNIT_SORT NOTE UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m OLD_APRICE:m"
     " REBATE:m AMONEY:m CALC_MONEY:m CHECK_QTY:m SCRK_QTY:m", None, {}},
    {"SAL_SELLORDER", "COMP_ID SELL_ID",
     "COMP_ID SELL_ID CUST_ID CUST_BILLID BILL_DATE INPUT_DATE STOR_ID BUYER CURR_ID PREPAY:m PREPAY_MONEY:m ALLQTY:m"
     " ALLMONEY:m NOTE OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE SHIP_ADDR SCRK_FALG", None,
     {"COMP_ID, BILL_DATE"}},

    // --- Stock documents
    {"STO_CHANGEDATA", "COMP_ID CHANGE_ID PROD_ID",
     "COMP_ID CHANGE_ID PROD_ID SEQ:i OUTSTOR_ID INSTOR_ID UNIT_SORT UNIT_ID NOTE UNIT_RAGE:m QTY:m CALC_QTY:m"
     " APRICE:m AMONEY:m CALC_MONEY:m OLD_APRICE:m REBATE:m COST:m CHECK_QTY:m DISCOUNT:m TAX_RATE:m TAX:m", Archived,
     {}},
    {"STO_CHANGEORDER", "COMP_ID CHANGE_ID",
     "COMP_ID CHANGE_ID CUST_BILLID BILL_DATE SAL_MAN OUTSTOR_ID INSTOR_ID FILL_ID STOCK_ID CUST_ID CURR_ID ALLQTY:m"
     " ALLMONEY:m NOTE OP CHECK_DATE CHECK_TIME ASSESSOR AutoTime:at BILL_STATE INPUT_DATE PAY_ID TERM_ID SHIP_ID"
     " SHIP_ADDR SOUR_FLAG CONT_TAX EXCH_RATE:m FREIGHT:m PROC_RATE:m POUNDAGE:m", Archived, {"COMP_ID, BILL_DATE"}},
    {"STO_COUNTDATA", "COMP_ID COUN_ID PROD_ID",
     "COMP_ID COUN_ID PROD_ID STOR_ID SEQ:i UNIT_ID UNIT_SORT UNIT_RAGE:m Init_QTY:m COMPUTER_STOR:m COMPUTER_MONEY:m"
     " FACT_STOR:m FACT_MONEY:m PRE_QTY:m SAL_QTY:m QTY:m CALC_QTY:m AMONEY:m COST:m APRICE:m CALC_MONEY:m ATYPE NOTE"
     " FINALY_QTY:m Souce_FLAG", Archived, {}},
    {"STO_COUNTORDER", "COMP_ID COUN_ID",
     "COMP_ID COUN_ID CUST_BILLID TYPE STOR_ID COUN_MAN BILL_DATE BEGINTIME ENDTIME CHECK_DATE CHECK_TIME ASSESSOR"
     " NOTE OP SOUR_FLAG AutoTime:at WHYS SOUR_ID BILL_STATE DEPT_ID", Archived, {"COMP_ID, BILL_DATE"}},
    {"STO_EXCEOUTDATA", "ASYSID",
     "ASYSID:id COMP_ID! EXCEOUT_ID! PROD_ID! SEQ:i STOR_ID PROD_NAME PROD_SPEC CHECK_QTY:m UNIT_ID UNIT_SORT NOTE"
     " UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m OLD_APRICE:m REBATE:m AMONEY:m CALC_MONEY:m COST:m", Archived,
     {"COMP_ID, EXCEOUT_ID"}},
    {"STO_EXCEOUTORDER", "COMP_ID EXCEOUT_ID",
     "COMP_ID EXCEOUT_ID CUST_BILLID CUST_ID STOCK_ID STOR_ID BILL_DATE BUYER FREIGHT ALLQTY:m ALLMONEY:m CURR_ID NOTE"
     " OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime:at", Archived, {"COMP_ID, BILL_DATE"}},
    {"STO_FILLDATA", "COMP_ID FILL_ID PROD_ID",
     "COMP_ID FILL_ID PROD_ID SEQ:i STOR_ID UNIT_ID UNIT_SORT UNIT_RAGE:m QTY:m APRICE:m OLD_APRICE:m REBATE:m", None,
     {}},
    {"STO_FILLORDER", "COMP_ID FILL_ID", "COMP_ID FILL_ID CUST_BILLID BILL_DATE STOR_ID BUYER", None, {}},
    {"STO_PRECOUNTDATA", "COMP_ID PRECOUNT_ID PROD_ID",
     "COMP_ID PRECOUNT_ID PROD_ID QTY:m UNIT_ID CALC_QTY:m", None, {}},
    {"STO_PRECOUNTORDER", "COMP_ID PRECOUNT_ID",
     "COMP_ID PRECOUNT_ID STOR_ID BILL_DATE BUYER OP NOTE COUN_ID ASTATE", None, {"COMP_ID, STOR_ID, COUN_ID"}},
    {"STO_PRODINDATA", "COMP_ID PRODIN_ID PROD_ID",
     "COMP_ID PRODIN_ID PROD_ID SEQ:i STOR_ID UNIT_ID UNIT_SORT NOTE UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m"
     " OLD_APRICE:m REBATE:m AMONEY:m CALC_MONEY:m", None, {}},
    {"STO_PRODINORDER", "COMP_ID PRODIN_ID",
     "COMP_ID PRODIN_ID STOCK_ID SOUR_FLAG STOR_ID CUST_ID CUST_BILLID CURR_ID BILL_DATE INPUT_DATE PREPAY:m"
     " PREPAY_MONEY:m ALLMONEY:m ALLQTY:m BUYER NOTE OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime:at",
     Archived, {"COMP_ID, BILL_DATE", "COMP_ID, STOCK_ID"}},
    {"STO_PRODINOUTDATA", "COMP_ID INOUT_ID PROD_ID",
     "COMP_ID INOUT_ID PROD_ID SEQ:i UNIT_ID NOTE QTY:m CALC_QTY:m APRICE:m AMONEY:m", Archived, {}},
    {"STO_PRODINOUTORDER", "COMP_ID INOUT_ID",
     "COMP_ID INOUT_ID TYPE STOR_ID TRAN_MAN BILL_DATE CHECK_DATE ASSESSOR OP NOTE", Archived,
     {"COMP_ID, BILL_DATE"}},
    {"STO_RECKONING", "COMP_ID RECK_MONTH",
     "COMP_ID RECK_MONTH BEGIN_DATE END_DATE RECK_MARK RECK_USER AutoTime:at", None, {}},
    {"STO_SCRWORDER", "COMP_ID SCRW_ID", "COMP_ID SCRW_ID STOCK_ID", None, {"COMP_ID, STOCK_ID"}},
    {"STO_SELFWATEDATA", "COMP_ID WATE_ID PROD_ID",
     "COMP_ID WATE_ID PROD_ID SEQ:i STOR_ID UNIT_ID UNIT_SORT NOTE UNIT_RAGE:m QTY:m CALC_QTY:m APRICE:m OLD_APRICE:m"
     " REBATE:m AMONEY:m CALC_MONEY:m COST:m", Archived, {}},
    {"STO_SELFWATEORDER", "COMP_ID WATE_ID",
     "COMP_ID WATE_ID CUST_BILLID BILL_DATE BUYER STOR_ID CURR_ID SOUR_FLAG CUST_ID PREPAY:m PREPAY_MONEY:m ALLQTY:m"
     " ALLMONEY:m NOTE OP CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime:at", Archived, {"COMP_ID, BILL_DATE"}},

    // --- System tables
    {"SYS_OPLOG", "",
     "USER_ID USER_NAME DATE1 MTYPE SYSID OLDVALUES NEWVALUES FieldName", None, {"MTYPE, DATE1", "SYSID"}},
    {"SYS_RIGHT", "COMP_ID USER_ID", "COMP_ID USER_ID RIGHT_ID", None, {}},
    {"SYS_SEQUENCE", "COMP_ID SEQU_ID", "COMP_ID SEQU_ID:ci FLAG_TEXT SEQU_NO:i", None, {}},

    // --- Per-connection work tables: made by the code that uses them (WorkTableDdl), never by the schema
    {"RCKTMP", "COMP_ID prod_id", "COMP_ID prod_id sumamount:m sumamoney:m cost:m", Work, {}},
    {"MIDTMP", "COMP_ID prod_id", "COMP_ID prod_id sumamount:m sumamoney:m cost:m", Work, {}},
    {"PRECOUNT_DATA", "COMP_ID PROD_ID", "COMP_ID PROD_ID! QTY:m", Work, {}},
    {"PROD_UNIT", "COMP_ID PROD_ID UNIT_ID", "COMP_ID PROD_ID UNIT_ID RAGE:m", Work, {}},
    {"CA_ACCREDIT_BAK", "COMP_ID USER_ID MODU_ID",
     "COMP_ID USER_ID MODU_ID IS_USER order_no upmodu_id MODU_NAME onoff:b onSearch:b OnNew:b OnEdit:b OnDel:b"
     " OnPrint:b OnCheck:b OnDIscheck:b OnLeadIn:b OnLeadOut:b OnRemind:b OnSpecial:b", Work, {}},
    {"SYS_INPI", "PI",
     "PI:id COMP_ID IN_DATE ID FLAG:i GODS_ID STOR_ID IN_AMOUNT:n3 IN_PRICE:n3 SUR_ID", Work, {}},
    {"SYS_OUTPO", "PO",
     "PO:id COMP_ID OUT_DATE ID FLAG:i GODS_ID STOR_ID OUT_AMOUNT:n3 ALL_AMOUNT:n3 OBJ_ID", Work, {}},
    {"SYS_RESULT", "",
     "COMP_ID PI:i PIID PIFLAG:i PIGODS_ID PISTOR_ID IN_AMOUNT:n3 IN_PRICE:n3 SUR_ID PO:i POID POFLAG:i POGODS_ID"
     " POSTOR_ID OBJ_ID OUT_AMOUNT:n3", Work, {}},
    {"SYS_MONTHAVERAGE", "COMP_ID PROD_ID STOR_ID", "COMP_ID PROD_ID STOR_ID IN_COST:n6", Work, {}},
};
// clang-format on

TColumn ParseColumn(const QString& token, const char* table)
{
    // The parse goes from the right end of the token: the default, then "!", then the type.
    // Example: "frfFileName:ci!" loses "!" (notNull), then splits into the name frfFileName and
    // the code "ci". Example: "FLAG=0" gives the default "0" and, with no colon, the type Text.
    TColumn c;
    QString t = token;
    // The default is everything after the first "=". So "X=" yields an empty defaultText, which
    // TColumn treats as no default. A token of the form "X=a!" keeps "!" inside the default rather
    // than marking NOT NULL.
    const int eq = t.indexOf(u'=');
    if (eq >= 0) {
        c.defaultText = t.mid(eq + 1);
        t.truncate(eq);
    }
    // A "!" counts only as the last character left once the default is removed, which is why it
    // must come before "=" in a token.
    if (t.endsWith(u'!')) {
        c.notNull = true;
        t.chop(1);
    }
    // Only the first colon splits. "ASYSID:id" gives the name ASYSID and the code "id"; a token
    // without a colon gives an empty code.
    const int colon = t.indexOf(u':');
    c.name = colon < 0 ? t : t.left(colon);
    const QString type = colon < 0 ? QString() : t.mid(colon + 1);
    // Built once, on the first call. The empty code maps to Text, so a token without a type code
    // matches the first entry.
    static const QList<QPair<QString, TColType>> types = {
        {QString(), TColType::Text},
        {QStringLiteral("ci"), TColType::NoCaseText},
        {QStringLiteral("m"), TColType::Money},
        {QStringLiteral("n3"), TColType::Numeric18_3},
        {QStringLiteral("n6"), TColType::Numeric18_6},
        {QStringLiteral("i"), TColType::Integer},
        {QStringLiteral("id"), TColType::Identity},
        {QStringLiteral("b"), TColType::Boolean},
        {QStringLiteral("blob"), TColType::Blob},
        {QStringLiteral("at"), TColType::AutoTime},
    };
    // The match is exact and case-sensitive: ":M" or ":ID" would not match any entry and would
    // reach the throw below.
    for (const auto& [code, colType] : types)
        if (code == type) {
            c.type = colType;
            return c;
        }
    // Names the table, the column and the unknown code. ParseColumn runs while the catalogue is
    // built, so a bad g_specs entry surfaces as this logic_error on the first call to Tables,
    // WorkTables or FindTable.
    throw std::logic_error(
        QStringLiteral("表 %1 列 %2：未知类型 %3").arg(QLatin1String(table), c.name, type).toStdString());
}

// Builds a TTable from one entry: the work flag, the key, the columns through ParseColumn, and the
// indexes with their generated names. It then checks that every key column exists. The twinOf
// field stays empty; ArchiveTwin fills it.
TTable ParseSpec(const TSpec& spec)
{
    TTable t;
    t.name = QLatin1String(spec.name);
    // Only the Work bit is read here. Archived is left for TCatalogue, because the twin is a
    // separate TTable built from this one.
    t.work = (spec.flags & Work) != 0;
    // SkipEmptyParts turns an empty key text into an empty list rather than a list holding one
    // empty name. An empty name would fail the key check below.
    t.primaryKey = QString::fromLatin1(spec.key).split(u' ', Qt::SkipEmptyParts);
    // Columns keep the order of the spec, which is the order ColumnNames returns.
    for (const QString& token : QString::fromLatin1(spec.columns).split(u' ', Qt::SkipEmptyParts))
        t.columns.append(ParseColumn(token, spec.name));
    // The counter starts at 0 and is pre-incremented, so the first index of a table gets the
    // suffix 1.
    int n = 0;
    for (const char* ix : spec.indexes) {
        TIndex index;
        QString text = QString::fromLatin1(ix);
        // The prefix includes its trailing space, seven characters in all, and mid(7) drops
        // exactly those. Example: "unique COMP_ID, ACCOUNT" gives unique = true and columns
        // "COMP_ID, ACCOUNT".
        if (text.startsWith(QLatin1String("unique "))) {
            index.unique = true;
            text = text.mid(7);
        }
        // The column text is not checked against the columns. An expression such as
        // "(COALESCE(frfType, ''))" in REP_FASTFILE's index therefore passes through unchanged.
        index.columns = text;
        // Example: the one index of CA_USERS becomes IX_CA_USERS_1, and BUY_INPUTORDER's two
        // indexes become IX_BUY_INPUTORDER_1 and IX_BUY_INPUTORDER_2.
        index.name = QStringLiteral("IX_%1_%2").arg(t.name).arg(++n);
        t.indexes.append(index);
    }
    // Runs after all columns are parsed, so a key may name a column listed anywhere in the entry.
    // Column compares without regard to case, so a key spelled "Prod_ID" or "prod_id" matches
    // either spelling.
    for (const QString& k : t.primaryKey)
        if (!t.Column(k))
            throw std::logic_error(QStringLiteral("表 %1：主键列 %2 不存在").arg(t.name, k).toStdString());
    return t;
}

// The archive twin: every column and type, YEAR_MONTH added, AutoTime nullable, identity a plain integer.
TTable ArchiveTwin(const TTable& live)
{
    // The copy carries the live table's key, indexes, column flags and defaults. Only the name,
    // twinOf, two column types, the extra column and the index names change below.
    TTable his = live;
    his.name = QStringLiteral("HIS_") + live.name;
    // twinOf marks the copy as an archive twin and names its live table, which ArchiveTwin's
    // caller and the DDL code can read.
    his.twinOf = live.name;
    // Turning AutoTime into Integer makes HasAutoTime false for every twin. Turning Identity into
    // Integer makes a twin's key column a plain integer instead of a generated one. notNull is
    // left unchanged.
    for (TColumn& c : his.columns) {
        if (c.type == TColType::AutoTime)
            c.type = TColType::Integer;
        else if (c.type == TColType::Identity)
            c.type = TColType::Integer;
    }
    // YEAR_MONTH is appended as the last column: nullable text with no default. It is not added to
    // the copied primary key or to any index.
    his.columns.append(TColumn{QStringLiteral("YEAR_MONTH"), TColType::Text, false, {}});
    // Index names are renumbered under the twin's name. Example: IX_BUY_INPUTDATA_1 becomes
    // IX_HIS_BUY_INPUTDATA_1. Index names must be unique across a SQLite database and a PostgreSQL
    // schema, so keeping the live names would clash.
    int n = 0;
    for (TIndex& ix : his.indexes)
        ix.name = QStringLiteral("IX_%1_%2").arg(his.name).arg(++n);
    return his;
}

// The parsed form of g_specs, built in full on first use and never changed afterwards. That is why
// pointers returned by TTable::Column and FindTable stay valid.
struct TCatalogue
{
    QList<TTable> tables;
    QList<TTable> work;
    TCatalogue()
    {
        // Twins are gathered apart and appended after the loop. Tables() therefore lists every
        // live table in spec order first, then the HIS_ twins in the order of their live tables.
        QList<TTable> twins;
        for (const TSpec& spec : g_specs) {
            TTable t = ParseSpec(spec);
            // Work tables go only to the work list and never reach the Archived test or the tables
            // list.
            if (t.work) {
                work.append(t);
                continue;
            }
            // The twin is built from the parsed live table, so it inherits the live table's index
            // list before the renumbering in ArchiveTwin.
            if (spec.flags & Archived)
                twins.append(ArchiveTwin(t));
            tables.append(t);
        }
        tables.append(twins);
    }
};

// A function-local static is built on the first call, and C++ makes that start safe across
// threads. If a logic_error escapes the constructor, it propagates to the caller; the
// initialization is not complete, so the next call tries again.
const TCatalogue& Catalogue()
{
    static const TCatalogue catalogue;
    return catalogue;
}
} // namespace

// A linear search without regard to case that returns the first match. The pointer points into
// this table's column list and stays valid only while that list is left unmodified; for catalogue
// tables, that is the life of the program.
const TColumn* TTable::Column(const QString& columnName) const
{
    for (const TColumn& c : columns)
        if (c.name.compare(columnName, Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

// True when any column has the AutoTime type. It is always false for an HIS_ twin, because
// ArchiveTwin turns those columns into Integer.
bool TTable::HasAutoTime() const
{
    for (const TColumn& c : columns)
        if (c.type == TColType::AutoTime)
            return true;
    return false;
}

// Names come in column order, spelled as in the spec (mixed case such as "Trait_One" or
// "lunarbirth" kept). For a twin, the list ends with YEAR_MONTH.
QStringList TTable::ColumnNames() const
{
    QStringList names;
    for (const TColumn& c : columns)
        names << c.name;
    return names;
}

// Live tables and their twins, without the work tables, in the order TCatalogue built them.
const QList<TTable>& Tables()
{
    return Catalogue().tables;
}

// The tables marked Work in g_specs, in spec order. They have no twins.
const QList<TTable>& WorkTables()
{
    return Catalogue().work;
}

// Searches the schema tables, twins included, before the work tables, without regard to case, and
// returns the first match. Example: "rcktmp" finds the RCKTMP work table and "his_buy_inputdata"
// finds the twin. The name is compared as given, so "#RCKTMP" yields nullptr. The pointer points
// into the static catalogue.
const TTable* FindTable(const QString& name)
{
    for (const QList<TTable>* list : {&Catalogue().tables, &Catalogue().work})
        for (const TTable& t : *list)
            if (t.name.compare(name, Qt::CaseInsensitive) == 0)
                return &t;
    return nullptr;
}

} // namespace DbSchema
