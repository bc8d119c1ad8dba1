// The views of Velra's database. Each is one CREATE VIEW text, portable where possible; a PostgreSQL
// text is given only where the kinds truly differ. Views hold no data: every run of the schema command
// drops and re-creates them all, so changing a definition here needs no upgrade step.
//
// To add a view: append it (after the views it reads). Every view exposes COMP_ID; the readers filter
// on it.

#include "SchemaDefs.h"

namespace DbSchema {

const QList<TView>& Views()
{
    static const QList<TView> views = {
        // Stock of a storage in base, small and big units, with the prices of each unit. The small
        // and big quantities are NULL when the goods have no such unit or its factor is 0.
        {QStringLiteral("PRODBIGSMALLSTOR_VIEW"),
            QStringLiteral(
                "SELECT S.COMP_ID, S.STOR_ID, S.PROD_ID, P.PROD_NAME, P.PROD_SPEC,"
                " S.STOR_QTY AS A_QTY, A.APRICE AS A_PRICE, A.RETAIL_PRICE AS A_OPRICE,"
                " CASE WHEN COALESCE(P.SMALL_UNIT, '0') = '0' OR COALESCE(P.SMALL_CHANGE, 0) = 0 THEN NULL"
                " ELSE S.STOR_QTY / P.SMALL_CHANGE END AS B_QTY, B.APRICE AS B_PRICE, B.RETAIL_PRICE AS B_OPRICE,"
                " CASE WHEN COALESCE(P.BIG_UNIT, '0') = '0' OR COALESCE(P.BIG_CHANGE, 0) = 0 THEN NULL"
                " ELSE S.STOR_QTY / P.BIG_CHANGE END AS C_QTY, C.APRICE AS C_PRICE, C.RETAIL_PRICE AS C_OPRICE"
                " FROM BAS_PROSTORAGE S"
                " LEFT JOIN BAS_PROD P ON P.COMP_ID = S.COMP_ID AND P.PROD_ID = S.PROD_ID"
                " LEFT JOIN BAS_PRICE A ON A.COMP_ID = S.COMP_ID AND A.PROD_ID = S.PROD_ID AND A.UNIT_SORT = '0'"
                " LEFT JOIN BAS_PRICE B ON B.COMP_ID = S.COMP_ID AND B.PROD_ID = S.PROD_ID AND B.UNIT_SORT = '1'"
                " LEFT JOIN BAS_PRICE C ON C.COMP_ID = S.COMP_ID AND C.PROD_ID = S.PROD_ID AND C.UNIT_SORT = '2'"),
            {}},
    };
    return views;
}

} // namespace DbSchema
