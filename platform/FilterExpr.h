#pragma once

#include "DsColumns.h"

#include <QString>

#include <functional>
#include <memory>

// A malformed filter: the message names the position (1-based character) in the filter text.
class TFilterError : public TDataSetError
{
public:
    TFilterError(const QString& message, int position);
    int Position() const { return m_position; }

private:
    int m_position;
};

// A filter expression in the forms' syntax, parsed once and then tested against stored rows:
//   comparisons = <> < > <= >=, AND, OR, NOT, LIKE with % and _, IS [NOT] NULL, [NOT] IN (...),
//   parentheses, field names (also [in brackets]), 'text' with '' for a quote, numbers, TRUE, FALSE.
// Field names are bound when parsing; a constant compared with a field takes the field's kind
// ("SORT=4" on a text column compares with the text 4).
class TFilterExpr
{
public:
    struct Node;
    ~TFilterExpr();
    TFilterExpr(const TFilterExpr&) = delete;
    TFilterExpr& operator=(const TFilterExpr&) = delete;

    // Throws TFilterError on a malformed text or an unknown field.
    static std::unique_ptr<TFilterExpr> Parse(const QString& text, const std::vector<TFieldDef>& fields);

    bool Matches(const TColumnStore& rows, qint64 slot, bool caseInsensitive) const;
    const QString& Text() const { return m_text; }

private:
    TFilterExpr() = default;
    QString m_text;
    std::unique_ptr<Node> m_root;
};
