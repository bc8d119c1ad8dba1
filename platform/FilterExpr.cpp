/*
 * Compiles a filter text against a field list into a node tree once, then evaluates that tree per
 * row straight from the column store. TParser is a recursive-descent parser with one token of
 * lookahead: OR binds loosest, then AND, then prefix NOT, then a predicate, which is a comparison,
 * LIKE, IN, IS NULL or a bare boolean. Field names are resolved to column indexes while parsing,
 * and Bind converts each constant to the kind of the field it is compared with, so Eval needs no
 * per-row parsing for field-against-constant tests. A comparison or LIKE with a null side is
 * false; errors raise TFilterError carrying a 1-based character position.
 */
#include "FilterExpr.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

// The position is kept in m_position as well as in the message text.
TFilterError::TFilterError(const QString& message, int position)
    : TDataSetError(QStringLiteral("过滤条件第%1个字符处有错误：%2").arg(position).arg(message))
    , m_position(position)
{ }

namespace {
enum class TTok
{
    End,
    Ident,
    Field,
    Text,
    Number,
    LParen,
    RParen,
    Comma,
    Op
};

// Pos is where the token starts after skipped spaces; for End it is one past the last character.
struct TToken
{
    TTok Kind = TTok::End;
    QString Text; // identifier, field, text constant, number literal, operator
    int Pos = 1; // 1-based
};

// A value while evaluating one row.
struct TVal
{
    enum Kind : quint8
    {
        Null,
        Bool,
        Num,
        Text,
        Date,
        Blob
    } K = Null;
    // N holds numbers, booleans as 0 or 1, and dates as day counts; T views a column pool or a
    // node's Own text and stays valid only while that text lives unchanged.
    double N = 0;
    QStringView T;
};
} // namespace

// Kids holds two operands for Cmp and Like, one for Not, IsNull and Truth, and for In the tested
// operand followed by one Cmp node per list item.
struct TFilterExpr::Node
{
    enum TKind : quint8
    {
        And,
        Or,
        Not,
        Cmp,
        Like,
        IsNull,
        In,
        Field,
        Const,
        Truth
    } Type = Const;
    QString Op; // for Cmp: = <> < > <= >=
    quint8 OpCode = 0; // 0 =, 1 <>, 2 <, 3 >, 4 <=, 5 >=
    bool Negate = false;
    int Col = -1;
    TStorageKind ColKind = TStorageKind::Text;
    TVal Value; // constants; Value.T points into Own
    QString Own; // constant text
    QString Literal; // a number as typed
    int Pos = 1;
    std::vector<std::unique_ptr<Node>> Kids;
};

namespace {
using TNode = TFilterExpr::Node;

class TParser
{
public:
    // Holds references to the text and the fields, so both must outlive the parser; the
    // constructor reads the first token.
    TParser(const QString& text, const std::vector<TFieldDef>& fields)
        : m_s(text)
        , m_fields(fields)
    {
        Advance();
    }

    // An empty or blank filter is an error, and any token left after a complete expression, such
    // as a second ')', is reported as extra.
    std::unique_ptr<TNode> ParseAll()
    {
        if (m_tok.Kind == TTok::End)
            Fail(QStringLiteral("过滤条件为空"), m_tok.Pos);
        auto n = ParseOr();
        if (m_tok.Kind != TTok::End)
            Fail(QStringLiteral("多余的“%1”").arg(m_tok.Text), m_tok.Pos);
        return n;
    }

private:
    [[noreturn]] static void Fail(const QString& what, int pos) { throw TFilterError(what, pos); }

    bool IsKeyword(const char* kw) const
    {
        return m_tok.Kind == TTok::Ident && m_tok.Text.compare(QLatin1String(kw), Qt::CaseInsensitive) == 0;
    }

    void Advance()
    {
        // Starts at m_i, skips spaces and records the 1-based start even for End. Keywords are not
        // told apart here: they come out as Ident and IsKeyword recognises them.
        int i = m_i;
        while (i < m_s.size() && m_s[i].isSpace())
            ++i;
        m_tok = TToken{};
        m_tok.Pos = i + 1;
        if (i >= m_s.size()) {
            m_i = i;
            return;
        }
        const QChar c = m_s[i];
        // Two quotes in a row stand for one quote, so 'it''s' reads as it's; a missing closing
        // quote is reported at the opening one.
        if (c == u'\'') {
            QString t;
            ++i;
            for (;;) {
                if (i >= m_s.size())
                    Fail(QStringLiteral("文字常量缺少结尾的单引号"), m_tok.Pos);
                if (m_s[i] == u'\'') {
                    if (i + 1 < m_s.size() && m_s[i + 1] == u'\'') {
                        t += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                t += m_s[i++];
            }
            m_tok.Kind = TTok::Text;
            m_tok.Text = t;
        } else if (c == u'[') {
            // A bracketed name runs to the first ']' and is trimmed, so [ Unit Price ] names "Unit
            // Price"; a bracketed name is never taken as a keyword.
            const int close = m_s.indexOf(u']', i + 1);
            if (close < 0)
                Fail(QStringLiteral("字段名缺少结尾的“]”"), m_tok.Pos);
            m_tok.Kind = TTok::Field;
            m_tok.Text = m_s.mid(i + 1, close - i - 1).trimmed();
            i = close + 1;
        } else if (c.isDigit() || (c == u'.' && i + 1 < m_s.size() && m_s[i + 1].isDigit())) {
            // A number is digits with at most one decimal point, or starts with '.' followed by a
            // digit; exponents are not read, and "12abc" is refused rather than split.
            const int start = i;
            while (i < m_s.size() && m_s[i].isDigit())
                ++i;
            if (i < m_s.size() && m_s[i] == u'.') {
                ++i;
                while (i < m_s.size() && m_s[i].isDigit())
                    ++i;
            }
            m_tok.Kind = TTok::Number;
            m_tok.Text = m_s.mid(start, i - start);
            if (i < m_s.size() && (m_s[i].isLetter() || m_s[i] == u'_'))
                Fail(QStringLiteral("数字“%1”后面不能紧跟字母").arg(m_tok.Text), m_tok.Pos);
        } else if (c.isLetter() || c == u'_') {
            // Identifiers may contain dots, so an unbracketed Orders.Total stays one token; names
            // with spaces need brackets.
            const int start = i;
            while (i < m_s.size() && (m_s[i].isLetterOrNumber() || m_s[i] == u'_' || m_s[i] == u'.'))
                ++i;
            m_tok.Kind = TTok::Ident;
            m_tok.Text = m_s.mid(start, i - start);
        } else if (c == u'(') {
            m_tok.Kind = TTok::LParen;
            m_tok.Text = QStringLiteral("(");
            ++i;
        } else if (c == u')') {
            m_tok.Kind = TTok::RParen;
            m_tok.Text = QStringLiteral(")");
            ++i;
        } else if (c == u',') {
            m_tok.Kind = TTok::Comma;
            m_tok.Text = QStringLiteral(",");
            ++i;
        } else if (c == u'=' || c == u'<' || c == u'>' || c == u'-') {
            // "<>", "<=" and ">=" are read as two-character operators; any other pair such as "=<"
            // becomes two tokens. "-" is an Op only so ParseOperand can fold it into a number.
            m_tok.Kind = TTok::Op;
            QString op(c);
            ++i;
            if (i < m_s.size() && c == u'<' && (m_s[i] == u'>' || m_s[i] == u'='))
                op += m_s[i++];
            else if (i < m_s.size() && c == u'>' && m_s[i] == u'=')
                op += m_s[i++];
            m_tok.Text = op;
        } else {
            Fail(QStringLiteral("不认识的字符“%1”").arg(c), m_tok.Pos);
        }
        m_i = i;
    }

    std::unique_ptr<TNode> Make(TNode::TKind t, int pos)
    {
        auto n = std::make_unique<TNode>();
        n->Type = t;
        n->Pos = pos;
        return n;
    }

    std::unique_ptr<TNode> ParseOr()
    {
        // Left-associative: a OR b OR c builds Or(Or(a, b), c).
        auto left = ParseAnd();
        while (IsKeyword("or")) {
            auto n = Make(TNode::Or, m_tok.Pos);
            Advance();
            n->Kids.push_back(std::move(left));
            n->Kids.push_back(ParseAnd());
            left = std::move(n);
        }
        return left;
    }

    std::unique_ptr<TNode> ParseAnd()
    {
        // AND is parsed below OR, so a OR b AND c groups as a OR (b AND c).
        auto left = ParseNot();
        while (IsKeyword("and")) {
            auto n = Make(TNode::And, m_tok.Pos);
            Advance();
            n->Kids.push_back(std::move(left));
            n->Kids.push_back(ParseNot());
            left = std::move(n);
        }
        return left;
    }

    std::unique_ptr<TNode> ParseNot()
    {
        // NOT is a prefix and may repeat; NOT NOT x nests two Not nodes.
        if (IsKeyword("not")) {
            auto n = Make(TNode::Not, m_tok.Pos);
            Advance();
            n->Kids.push_back(ParseNot());
            return n;
        }
        return ParsePredicate();
    }

    std::unique_ptr<TNode> ParsePredicate()
    {
        // Parentheses group whole conditions, and the inner node is returned without any extra
        // node.
        if (m_tok.Kind == TTok::LParen) {
            const int pos = m_tok.Pos;
            Advance();
            auto inner = ParseOr();
            if (m_tok.Kind != TTok::RParen)
                Fail(QStringLiteral("缺少与第%1个字符的“(”配对的“)”").arg(pos), m_tok.Pos);
            Advance();
            return inner;
        }
        auto left = ParseOperand();
        const int pos = m_tok.Pos;
        // A "-" here would begin a negative operand, not a comparison, so it falls through to the
        // later checks.
        if (m_tok.Kind == TTok::Op && m_tok.Text != QLatin1String("-")) {
            auto n = Make(TNode::Cmp, pos);
            n->Op = m_tok.Text;
            Advance();
            n->Kids.push_back(std::move(left));
            n->Kids.push_back(ParseOperand());
            Bind(*n);
            return n;
        }
        bool negate = false;
        // NOT after an operand only negates LIKE or IN; x NOT = 1 is refused.
        if (IsKeyword("not")) {
            negate = true;
            Advance();
            if (!IsKeyword("like") && !IsKeyword("in"))
                Fail(QStringLiteral("NOT 后面应为 LIKE 或 IN"), m_tok.Pos);
        }
        if (IsKeyword("like")) {
            auto n = Make(TNode::Like, m_tok.Pos);
            n->Negate = negate;
            Advance();
            n->Kids.push_back(std::move(left));
            n->Kids.push_back(ParseOperand());
            // Only a constant pattern is checked for being text; a field may serve as the pattern
            // and is read per row.
            if (n->Kids[1]->Type == TNode::Const && n->Kids[1]->Value.K != TVal::Text)
                Fail(QStringLiteral("LIKE 的模式应为文字常量"), n->Kids[1]->Pos);
            return n;
        }
        if (IsKeyword("in")) {
            // IN becomes one "=" Cmp per item, each with its own copy of the left operand and
            // bound like any comparison, so [Qty] IN (1, '2') yields two bound comparisons;
            // Kids[0] keeps the operand for the null test of NOT IN.
            auto n = Make(TNode::In, m_tok.Pos);
            n->Negate = negate;
            Advance();
            if (m_tok.Kind != TTok::LParen)
                Fail(QStringLiteral("IN 后面应为“(”"), m_tok.Pos);
            Advance();
            n->Kids.push_back(std::move(left));
            for (;;) {
                auto item = ParseOperand();
                auto cmp = Make(TNode::Cmp, item->Pos);
                cmp->Op = QStringLiteral("=");
                cmp->Kids.push_back(CloneOperand(*n->Kids[0]));
                cmp->Kids.push_back(std::move(item));
                Bind(*cmp);
                n->Kids.push_back(std::move(cmp));
                if (m_tok.Kind == TTok::Comma) {
                    Advance();
                    continue;
                }
                if (m_tok.Kind != TTok::RParen)
                    Fail(QStringLiteral("IN 列表应以“)”结束"), m_tok.Pos);
                Advance();
                break;
            }
            return n;
        }
        if (IsKeyword("is")) {
            auto n = Make(TNode::IsNull, m_tok.Pos);
            Advance();
            if (IsKeyword("not")) {
                n->Negate = true;
                Advance();
            }
            if (!IsKeyword("null"))
                Fail(QStringLiteral("IS 后面应为 NULL 或 NOT NULL"), m_tok.Pos);
            Advance();
            n->Kids.push_back(std::move(left));
            return n;
        }
        // With no operator, a bare Bool field or a TRUE or FALSE constant stands for itself as a
        // Truth node; any other bare operand is an incomplete condition.
        if (left->Type == TNode::Field && left->ColKind == TStorageKind::Bool) {
            auto n = Make(TNode::Truth, left->Pos);
            n->Kids.push_back(std::move(left));
            return n;
        }
        if (left->Type == TNode::Const && left->Value.K == TVal::Bool) {
            auto n = Make(TNode::Truth, left->Pos);
            n->Kids.push_back(std::move(left));
            return n;
        }
        if (m_tok.Kind == TTok::End)
            Fail(QStringLiteral("条件不完整，缺少比较运算符"), m_tok.Pos);
        Fail(QStringLiteral("这里应为比较运算符，而不是“%1”").arg(m_tok.Text), m_tok.Pos);
    }

    static std::unique_ptr<TNode> CloneOperand(const TNode& o)
    {
        // Copies the operand without kids; Value.T is re-pointed at the clone's own Own, since the
        // copied view would still point into the original node's text.
        auto n = std::make_unique<TNode>();
        n->Type = o.Type;
        n->Col = o.Col;
        n->ColKind = o.ColKind;
        n->Own = o.Own;
        n->Literal = o.Literal;
        n->Value = o.Value;
        n->Value.T = n->Own;
        n->Pos = o.Pos;
        return n;
    }

    std::unique_ptr<TNode> ParseOperand()
    {
        const int pos = m_tok.Pos;
        switch (m_tok.Kind) {
        case TTok::Text: {
            auto n = Make(TNode::Const, pos);
            n->Own = m_tok.Text;
            n->Value.K = TVal::Text;
            n->Value.T = n->Own;
            Advance();
            return n;
        }
        case TTok::Op:
            // The minus is prefixed to the number's text and the number is parsed again, so "- 5"
            // also gives -5; a minus before anything else is refused.
            if (m_tok.Text == QLatin1String("-")) {
                Advance();
                if (m_tok.Kind != TTok::Number)
                    Fail(QStringLiteral("负号后面应为数字"), m_tok.Pos);
                m_tok.Text.prepend(u'-');
                return ParseOperand();
            }
            break;
        case TTok::Number: {
            auto n = Make(TNode::Const, pos);
            // Literal keeps the typed text so Bind can compare it as text against a Text field:
            // [Code] = 007 stays "007" rather than "7".
            n->Literal = m_tok.Text;
            n->Value.K = TVal::Num;
            n->Value.N = QLocale::c().toDouble(m_tok.Text);
            Advance();
            return n;
        }
        case TTok::Field:
        case TTok::Ident: {
            if (m_tok.Kind == TTok::Ident && (IsKeyword("true") || IsKeyword("false"))) {
                auto n = Make(TNode::Const, pos);
                n->Value.K = TVal::Bool;
                n->Value.N = IsKeyword("true") ? 1 : 0;
                Advance();
                return n;
            }
            // Reserved words cannot be unbracketed field names; [and] in brackets is still a
            // field.
            if (m_tok.Kind == TTok::Ident
                && (IsKeyword("and") || IsKeyword("or") || IsKeyword("not") || IsKeyword("like") || IsKeyword("is")
                    || IsKeyword("null") || IsKeyword("in")))
                Fail(QStringLiteral("这里应为字段名或常量，而不是“%1”").arg(m_tok.Text), pos);
            int col = -1;
            // Names match ignoring case, and with duplicate names the first field wins.
            for (size_t i = 0; i < m_fields.size(); ++i)
                if (m_fields[i].Name.compare(m_tok.Text, Qt::CaseInsensitive) == 0) {
                    col = static_cast<int>(i);
                    break;
                }
            if (col < 0)
                Fail(QStringLiteral("字段“%1”不存在").arg(m_tok.Text), pos);
            auto n = Make(TNode::Field, pos);
            n->Col = col;
            n->ColKind = StorageKindOf(m_fields[col].DataType);
            Advance();
            return n;
        }
        case TTok::End:
            Fail(QStringLiteral("条件不完整，这里缺少字段名或常量"), pos);
        default:
            break;
        }
        Fail(QStringLiteral("这里应为字段名或常量，而不是“%1”").arg(m_tok.Text), pos);
    }

    // A constant compared with a field takes the field's kind once, so rows compare without conversions.
    void Bind(TNode& cmp)
    {
        static const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
        // The operator text is mapped to OpCode once so Eval switches on a number.
        for (quint8 i = 0; i < 6; ++i)
            if (cmp.Op == QLatin1String(ops[i]))
                cmp.OpCode = i;
        TNode* field = nullptr;
        TNode* constant = nullptr;
        for (auto& k : cmp.Kids) {
            if (k->Type == TNode::Field)
                field = k.get();
            else
                constant = k.get();
        }
        // With two fields or two constants nothing is converted; CompareVals handles such pairs
        // per row.
        if (!field || !constant)
            return;
        TVal& v = constant->Value;
        switch (field->ColKind) {
        case TStorageKind::Text:
            // A number against a Text field is compared as its typed text.
            if (v.K == TVal::Num) {
                constant->Own = constant->Literal;
                v.K = TVal::Text;
                v.T = constant->Own;
            }
            break;
        case TStorageKind::Int:
        case TStorageKind::Money:
        case TStorageKind::Float:
            // Text against a numeric field must parse as a C-locale number: " 12.5 " gives 12.5,
            // while "abc" fails at parse time.
            if (v.K == TVal::Text) {
                bool ok = false;
                const double d = QLocale::c().toDouble(constant->Own.trimmed(), &ok);
                if (!ok)
                    Fail(QStringLiteral("“%1”不是有效的数值").arg(constant->Own), constant->Pos);
                v.K = TVal::Num;
                v.N = d;
            }
            break;
        case TStorageKind::Bool:
            // Text must be true or false, or 1 or 0; any nonzero number becomes 1.
            if (v.K == TVal::Text) {
                const QString t = constant->Own.trimmed();
                if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || t == QLatin1String("1"))
                    v.N = 1;
                else if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || t == QLatin1String("0"))
                    v.N = 0;
                else
                    Fail(QStringLiteral("“%1”不是有效的逻辑值").arg(constant->Own), constant->Pos);
            }
            if (v.K == TVal::Num)
                v.N = v.N != 0 ? 1 : 0;
            v.K = TVal::Bool;
            break;
        case TStorageKind::DateTime:
            // Text dates are read by ParseDateText; a bare number is taken as a day count.
            if (v.K == TVal::Text) {
                if (!ParseDateText(constant->Own, v.N))
                    Fail(QStringLiteral("“%1”不是有效的日期").arg(constant->Own), constant->Pos);
                v.K = TVal::Date;
            } else if (v.K == TVal::Num) {
                v.K = TVal::Date;
            }
            break;
        case TStorageKind::Blob:
            // Any comparison with a Blob field is refused, IN items included.
            Fail(QStringLiteral("二进制字段不能比较"), field->Pos);
        }
    }

    const QString& m_s;
    const std::vector<TFieldDef>& m_fields;
    int m_i = 0;
    TToken m_tok;
};

TVal Fetch(const TNode& n, const TColumnStore& rows, qint64 slot, QString& scratch)
{
    // Constants return their bound value. A field cell becomes a TVal by storage kind, Money
    // divided by TMoney::Scale to its decimal value and a null cell giving Null; a Text value
    // views the column pool and is valid only while the store is unchanged.
    if (n.Type != TNode::Field)
        return n.Value;
    const TColumnData& c = rows.Column(n.Col);
    TVal v;
    if (c.IsNull(slot))
        return v;
    switch (c.Kind()) {
    case TStorageKind::Text:
        v.K = TVal::Text;
        v.T = c.TextAt(slot);
        break;
    case TStorageKind::Int:
        v.K = TVal::Num;
        v.N = static_cast<double>(c.IntAt(slot));
        break;
    case TStorageKind::Money:
        v.K = TVal::Num;
        v.N = static_cast<double>(c.IntAt(slot)) / TMoney::Scale;
        break;
    case TStorageKind::Bool:
        v.K = TVal::Bool;
        v.N = c.IntAt(slot) ? 1 : 0;
        break;
    case TStorageKind::Float:
        v.K = TVal::Num;
        v.N = c.FloatAt(slot);
        break;
    case TStorageKind::DateTime:
        v.K = TVal::Date;
        v.N = c.FloatAt(slot);
        break;
    case TStorageKind::Blob:
        v.K = TVal::Blob;
        break;
    }
    (void)scratch;
    return v;
}

QStringView AsText(const TVal& v, QString& scratch)
{
    // Non-text values are rendered into scratch and the view points into it, so scratch must
    // outlive the view; Null and Blob give an empty view.
    switch (v.K) {
    case TVal::Text:
        return v.T;
    case TVal::Num:
        scratch = FormatNumber(v.N);
        return scratch;
    case TVal::Bool:
        scratch = v.N ? QStringLiteral("True") : QStringLiteral("False");
        return scratch;
    case TVal::Date:
        scratch = OleVariant::FromDateTime(v.N).ToString();
        return scratch;
    default:
        return {};
    }
}

// -1, 0, 1; 2 when the two cannot be compared (a null side)
int CompareVals(const TVal& a, const TVal& b, bool ci, QString& s1, QString& s2)
{
    if (a.K == TVal::Null || b.K == TVal::Null || a.K == TVal::Blob || b.K == TVal::Blob)
        return 2;
    // Bool and Date count as numbers here; only Text is compared as text.
    const bool aNum = a.K != TVal::Text, bNum = b.K != TVal::Text;
    if (aNum && bNum)
        return a.N < b.N ? -1 : (b.N < a.N ? 1 : 0);
    if (!aNum && !bNum) {
        const int r = a.T.compare(b.T, ci ? Qt::CaseInsensitive : Qt::CaseSensitive);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    // text against a number read at run time: numerically when the text is a number
    const TVal& t = aNum ? b : a;
    const TVal& n = aNum ? a : b;
    bool ok = false;
    const double d = QLocale::c().toDouble(t.T.trimmed(), &ok);
    // Only a Num is compared numerically: '10' against 9 gives 1. A Bool or Date, or text that is
    // not a number, makes both sides compare as text. r is text against number, so it is negated
    // when the number was on the left.
    if (ok && n.K == TVal::Num) {
        const int r = d < n.N ? -1 : (n.N < d ? 1 : 0);
        return aNum ? -r : r;
    }
    const int r = AsText(a, s1).compare(AsText(b, s2), ci ? Qt::CaseInsensitive : Qt::CaseSensitive);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool SameChar(QChar a, QChar b, bool ci)
{
    // Case-insensitive matching compares the case-folded forms of single characters.
    return a == b || (ci && a.toCaseFolded() == b.toCaseFolded());
}

// % any run, _ one character; iterative with one backtrack point.
bool LikeMatch(QStringView s, QStringView p, bool ci)
{
    // On a mismatch after a %, matching restarts just after that % and one character further into
    // s; only the last % is remembered. Tracing "abc" against "a%c": a matches, % is recorded, b
    // fails against c, the % takes b, c matches and both ends are reached.
    qsizetype si = 0, pi = 0, starP = -1, starS = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == u'_' || (p[pi] != u'%' && SameChar(p[pi], s[si], ci)))) {
            ++si;
            ++pi;
        } else if (pi < p.size() && p[pi] == u'%') {
            starP = pi++;
            starS = si;
        } else if (starP >= 0) {
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    // Once s is used up only trailing % may remain, so "ab" matches "ab%" but not "ab_".
    while (pi < p.size() && p[pi] == u'%')
        ++pi;
    return pi == p.size();
}

bool Eval(const TNode& n, const TColumnStore& rows, qint64 slot, bool ci)
{
    // And and Or short-circuit. A Truth node is true only for a non-null true Bool, and a Cmp or
    // Like with a null side is false, which an enclosing Not turns to true.
    QString s1, s2;
    switch (n.Type) {
    case TNode::And:
        return Eval(*n.Kids[0], rows, slot, ci) && Eval(*n.Kids[1], rows, slot, ci);
    case TNode::Or:
        return Eval(*n.Kids[0], rows, slot, ci) || Eval(*n.Kids[1], rows, slot, ci);
    case TNode::Not:
        return !Eval(*n.Kids[0], rows, slot, ci);
    case TNode::Truth: {
        const TVal v = Fetch(*n.Kids[0], rows, slot, s1);
        return v.K == TVal::Bool && v.N != 0;
    }
    case TNode::IsNull: {
        const TVal v = Fetch(*n.Kids[0], rows, slot, s1);
        const bool isNull = v.K == TVal::Null;
        return n.Negate ? !isNull : isNull;
    }
    case TNode::In: {
        // Items are tried in order until one matches. NOT IN is false for a null operand, while
        // NOT (x IN (...)) is true for it.
        bool any = false;
        for (size_t i = 1; i < n.Kids.size() && !any; ++i)
            any = Eval(*n.Kids[i], rows, slot, ci);
        if (n.Negate) {
            const TVal v = Fetch(*n.Kids[0], rows, slot, s1);
            return v.K != TVal::Null && !any;
        }
        return any;
    }
    case TNode::Like: {
        const TVal a = Fetch(*n.Kids[0], rows, slot, s1);
        const TVal p = Fetch(*n.Kids[1], rows, slot, s2);
        if (a.K == TVal::Null || p.K == TVal::Null)
            return false;
        QString t1, t2;
        const bool m = LikeMatch(AsText(a, t1), AsText(p, t2), ci);
        return n.Negate ? !m : m;
    }
    case TNode::Cmp: {
        const TVal a = Fetch(*n.Kids[0], rows, slot, s1);
        const TVal b = Fetch(*n.Kids[1], rows, slot, s2);
        QString t1, t2;
        const int r = CompareVals(a, b, ci, t1, t2);
        if (r == 2)
            return false;
        switch (n.OpCode) {
        case 0:
            return r == 0;
        case 1:
            return r != 0;
        case 2:
            return r < 0;
        case 3:
            return r > 0;
        case 4:
            return r <= 0;
        default:
            return r >= 0;
        }
    }
    default:
        return false;
    }
}
} // namespace

TFilterExpr::~TFilterExpr() = default;

std::unique_ptr<TFilterExpr> TFilterExpr::Parse(const QString& text, const std::vector<TFieldDef>& fields)
{
    // The text is stored in the expression first because the parser holds a reference to it; any
    // syntax, name or constant error throws TFilterError.
    std::unique_ptr<TFilterExpr> e(new TFilterExpr);
    e->m_text = text;
    TParser p(e->m_text, fields);
    e->m_root = p.ParseAll();
    return e;
}

bool TFilterExpr::Matches(const TColumnStore& rows, qint64 slot, bool caseInsensitive) const
{
    // slot indexes a store whose columns follow the field list given to Parse.
    return Eval(*m_root, rows, slot, caseInsensitive);
}
