/*
 * Applies a client delta to the database through the provider's business object. ApplyTree has the
 * tree load a normalised copy of the delta, walks it row by row, and releases it whether or not
 * the walk throws. For each row the object is loaded from the delta; a hook may apply the row
 * itself or refuse it. Otherwise the modify, insert or delete routine first updates the bound
 * source data set, unless the object updates by SQL or the source is missing or closed. It then
 * runs the object's SQL texts for that kind, with the object itself supplying the parameters.
 */
#include "uHSResolver.h"

#include "DataSet.h"
#include "uDBProvider.h"
#include "uRecord.h"

#include <stdexcept>

// ---- THSUpdateTree ----

THSUpdateTree::THSUpdateTree(TDBProvider* provider)
    : Provider(provider)
{ }

THSUpdateTree::~THSUpdateTree() = default;

// The source may be null; every use checks it for null and for Active.
void THSUpdateTree::BindSource(TDataSet* source)
{
    Source = source;
}

void THSUpdateTree::Clear()
{
    Delta.reset();
}

void THSUpdateTree::LoadDelta(const TDelta& delta)
{
    // Working on a copy leaves the caller's delta with its original origins and flags.
    TDelta copy = delta;
    bool keySeen = false;
    for (TFieldDef& def : copy.Fields) {
        // An origin table.column is reduced to its column; a column without one is its own origin.
        const int dot = def.Origin.lastIndexOf(u'.');
        if (dot >= 0)
            def.Origin = def.Origin.mid(dot + 1);
        if (def.Origin.isEmpty())
            def.Origin = def.Name;
        if (def.ProviderFlags & pfInKey)
            keySeen = true;
    }
    // keys stays empty when the delta already flags key columns, so the object's key fields are
    // used only as a fallback. When neither source gives keys, the provider's UpdateMode is left
    // unchanged.
    QString keys;
    if (keySeen) {
        Provider->UpdateMode = TDBProvider::upWhereKeyOnly;
    } else if (IIdObjectFactory* o = Provider->ObjectFactory; o && !o->GetKeyFields().isEmpty()) {
        keys = o->GetKeyFields();
        Provider->UpdateMode = TDBProvider::upWhereKeyOnly;
    }
    if (!keys.isEmpty()) {
        // Example: "A; B" splits into "A" and " B"; after trimming, the first column whose origin
        // matches either name without regard to case gets the key flag, and a name that matches no
        // column is ignored.
        for (const QString& key : keys.split(u';', Qt::SkipEmptyParts)) {
            for (TFieldDef& def : copy.Fields)
                if (def.Origin.compare(key.trimmed(), Qt::CaseInsensitive) == 0) {
                    def.ProviderFlags |= pfInKey;
                    break;
                }
        }
    }
    Delta = std::make_unique<TDeltaDataSet>(std::move(copy));
}

// ---- THSDataSetResolver ----

THSDataSetResolver::THSDataSetResolver(TDBProvider* provider)
    : m_provider(provider)
{ }

void THSDataSetResolver::ApplyTree(THSUpdateTree& tree, const TDelta& delta)
{
    tree.LoadDelta(delta);
    // The delta is released on success and on failure, and the exception is rethrown unchanged.
    try {
        Walk(tree);
    } catch (...) {
        tree.Clear();
        throw;
    }
    tree.Clear();
}

void THSDataSetResolver::Walk(THSUpdateTree& node)
{
    IIdObjectFactory* object = m_provider->ObjectFactory;
    // Walk moves the delta's cursor, and ApplyRow and the Do routines read the current row.
    for (node.Delta->First(); !node.Delta->Eof(); node.Delta->Next()) {
        if (!object->IsUpdateBySQL() && node.Source && node.Source->Active())
            m_provider->LocateRow(*node.Source, *node.Delta, m_provider->UpdateMode);
        ApplyRow(node);
    }
}

void THSDataSetResolver::ApplyRow(THSUpdateTree& node)
{
    IIdObjectFactory* object = m_provider->ObjectFactory;
    IaAgent* agent = m_provider->Agent();
    const TUpdateStatus status = node.Delta->UpdateStatus();
    // Any status other than inserted or deleted, including unmodified, is handled as a modify.
    const int kind = status == TUpdateStatus::Inserted ? 1 : status == TUpdateStatus::Deleted ? 2 : 0;

    // The object is loaded and converted before the hooks, so hooks and SQL texts see the same
    // values.
    object->LoadFromDataSet(*node.Delta);
    m_provider->ConvertObjectStrings(object);
    bool applied = false;
    object->BeforeUpdateRecord(agent, kind, applied);
    // When the hook reports that it applied the row, no Before hook runs, the source is not
    // touched and no SQL runs.
    if (applied)
        return;
    switch (kind) {
    case 0:
        // A non-zero result refuses the row; the exception ends the walk, the later rows are not
        // applied and ApplyTree releases the delta.
        if (object->BeforeModifyRecord(agent) != 0)
            throw std::runtime_error(HookRefusal(QStringLiteral("BeforeModifyRecord")).toStdString());
        DoModify(node, object);
        break;
    case 1:
        if (object->BeforeInsertRecord(agent) != 0)
            throw std::runtime_error(HookRefusal(QStringLiteral("BeforeInsertRecord")).toStdString());
        DoInsert(node, object);
        break;
    default:
        if (object->BeforeDeleteRecord(agent) != 0)
            throw std::runtime_error(HookRefusal(QStringLiteral("BeforeDeleteRecord")).toStdString());
        DoDelete(node, object);
        break;
    }
}

void THSDataSetResolver::RunTexts(IIdObjectFactory* object, int kind)
{
    // Each text binds a column name to the row's value, OLD_ plus a column name to the value
    // before the change, and any other name to the object's parameters.
    TObjectParamSource values(object);
    IaAgent* agent = m_provider->Agent();
    const int count = kind == 0 ? object->GetUpdateSQLCount()
        : kind == 1             ? object->GetInsertSQLCount()
                                : object->GetDeleteSQLCount();
    for (int i = 0; i < count; ++i) {
        const QString text = kind == 0 ? object->GetUpdateSQL(i)
            : kind == 1                ? object->GetInsertSQL(i)
                                       : object->GetDeleteSQL(i);
        const int rows = agent->ExecSQL(text, &values);
        // An UPDATE or DELETE that finds no row means the row was changed behind the form.
        if (kind != 1 && rows == 0)
            throw std::runtime_error("更新记录数为零,是否被另一用户更改");
    }
}

namespace {
[[noreturn]] void NotFound()
{
    throw std::runtime_error("Record not found or changed by another user");
}
} // namespace

void THSDataSetResolver::DoModify(THSUpdateTree& node, IIdObjectFactory* object)
{
    // The source is posted before the SQL runs, so it keeps the change if a SQL text then throws.
    if (!object->IsUpdateBySQL() && node.Source && node.Source->Active()) {
        if (!m_provider->LocateRow(*node.Source, *node.Delta, m_provider->UpdateMode))
            NotFound();
        node.Source->Edit();
        CopyRowToSource(node);
    }
    RunTexts(object, 0);
}

void THSDataSetResolver::DoDelete(THSUpdateTree& node, IIdObjectFactory* object)
{
    if (!object->IsUpdateBySQL() && node.Source && node.Source->Active()) {
        if (!m_provider->LocateRow(*node.Source, *node.Delta, m_provider->UpdateMode))
            NotFound();
        node.Source->Delete();
    }
    RunTexts(object, 2);
}

void THSDataSetResolver::DoInsert(THSUpdateTree& node, IIdObjectFactory* object)
{
    if (!object->IsUpdateBySQL() && node.Source && node.Source->Active()) {
        // An insert appends without locating a row first.
        node.Source->Append();
        CopyRowToSource(node);
    }
    RunTexts(object, 1);
}

void THSDataSetResolver::CopyRowToSource(THSUpdateTree& node)
{
    TDataSet& source = *node.Source;
    const TDeltaRow* row = node.Delta->CurrentRow();
    try {
        for (int c = 0; c < node.Delta->FieldCount(); ++c) {
            const TFieldDef& def = node.Delta->Delta().Fields[static_cast<size_t>(c)];
            const OleVariant& nv = row->New[static_cast<size_t>(c)];
            // Columns with no new value in the delta, and columns not flagged for update, are
            // skipped.
            if (nv.IsEmpty() || !(def.ProviderFlags & pfInUpdate))
                continue;
            // Columns are matched by name, not by origin; a column the source lacks is skipped.
            TAbstractField* target = source.FindField(def.Name);
            if (!target)
                continue;
            OleVariant v = nv;
            if (v.IsText()) {
                const QString text = v.ToString();
                // An empty text is stored as null; a non-empty text is converted only when the
                // client and server scripts differ.
                if (text.isEmpty())
                    v = OleVariant::Null();
                else if (m_provider->ScriptsDiffer())
                    v = OleVariant(m_provider->TextToServer(text));
            }
            target->SetValue(v);
        }
        // The source is posted once per row, after all its columns are set.
        source.Post();
    } catch (...) {
        // Cancel discards the half-edited row so the source does not stay in edit or insert state.
        source.Cancel();
        RaiseDLLException();
    }
}
