#include "server/audit.h"

#include "server/config.h"

#include "contracts/cli.h"
#include "contracts/connectionstring.h"
#include "db/connection.h"
#include "db/dialect.h"
#include "db/schema.h"
#include "db/sql.h"
#include "server/history.h"
#include "server/logging.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlRecord>
#include <QTextStream>
#include <QThread>
#include <QTimeZone>

namespace quv::server {

namespace {

bool hasAuditTable(const QSqlDatabase &db)
{
    return !db::missingTables(db).contains(AuditTable);
}

} // namespace

QString compactJson(const QJsonValue &value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    // Scalars are not a document of their own: wrap and unwrap.
    QString text =
        QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    return text.mid(1, text.size() - 2);
}

QJsonArray factJson(const QList<FactKey> &keys)
{
    QJsonArray list;
    for (const FactKey &key : keys)
        list.append(QJsonArray{key.first, key.second});
    return list;
}

QJsonArray numberJson(const QList<int> &numbers)
{
    QJsonArray list;
    for (int n : numbers)
        list.append(n);
    return list;
}

QJsonValue parseAuditJson(const QString &text)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"));
    if (!document.isArray() || document.array().size() != 1)
        return QJsonValue(text); // not JSON: shown as the text it is
    return document.array().first();
}

namespace {

// The schema's own statements for the table and its indexes, so that an
// upgraded database ends up exactly like a new one, made idempotent.
QStringList auditTableStatements(const QSqlDatabase &db)
{
    static const QRegularExpression own(
        QStringLiteral(R"(^CREATE (TABLE|INDEX \w+ ON) %1\b)").arg(AuditTable));
    static const QRegularExpression create(QStringLiteral(R"(^CREATE (TABLE|INDEX) )"));
    QStringList statements;
    const QStringList all = db::schemaStatements(db::Dialect::of(db));
    for (QString statement : all) {
        if (!own.match(statement).hasMatch())
            continue;
        statement.replace(create, QStringLiteral("CREATE \\1 IF NOT EXISTS "));
        statements.append(statement);
    }
    if (statements.isEmpty())
        throw db::DbError(
            QStringLiteral("the schema does not define the table %1").arg(AuditTable));
    return statements;
}

} // namespace

bool ensureAuditTable(const QSqlDatabase &db)
{
    if (hasAuditTable(db))
        return false;
    const QStringList statements = auditTableStatements(db);
    // Two servers starting together both find the table missing. On
    // PostgreSQL the second CREATE waits for the first transaction and then
    // fails on the catalog's unique index despite IF NOT EXISTS; on SQLite
    // the second may get "database is locked" while the first commits.
    // Either way the table is there once the other side is done, so look
    // again after a pause before giving up.
    QString lastError;
    for (int attempt = 0, pauseMs = 100; attempt < 5; ++attempt, pauseMs *= 2) {
        try {
            db::Transaction transaction(db);
            for (const QString &statement : statements)
                db::execDirect(db, statement);
            transaction.commit();
            return true;
        } catch (const db::DbError &e) {
            lastError = e.message();
        }
        if (hasAuditTable(db))
            return false;
        if (attempt < 4)
            QThread::msleep(pauseMs);
    }
    throw db::DbError(
        QStringLiteral("cannot create the audit table %1: %2").arg(AuditTable, lastError));
}

namespace {

// The table's columns as the database has them (QSqlDatabase::record misses
// PostgreSQL's folded names).
QSqlRecord auditRecord(const QSqlDatabase &db)
{
    return db::run(db, QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(AuditTable)).record();
}

// Lines of the schema's audit table that define a column the table in the
// database lacks, each made into the statement that adds it.
QStringList missingColumnStatements(const QSqlDatabase &db)
{
    static const QRegularExpression column(
        QStringLiteral(R"(^\s*([A-Z][A-Z0-9_]*)\s+(.*?),?\s*$)"));
    static const QRegularExpression constraint(
        QStringLiteral(R"(^(PRIMARY|FOREIGN|UNIQUE|CHECK|CONSTRAINT)$)"));
    const QSqlRecord record = auditRecord(db);
    QStringList statements;
    const QStringList all = db::schemaStatements(db::Dialect::of(db));
    for (const QString &statement : all) {
        if (!statement.startsWith(QStringLiteral("CREATE TABLE %1 ").arg(AuditTable)))
            continue;
        const QStringList lines = statement.split(QLatin1Char('\n'));
        for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
            const QRegularExpressionMatch match = column.match(lines[i]);
            if (!match.hasMatch() || constraint.match(match.captured(1)).hasMatch())
                continue;
            bool present = false;
            for (int f = 0; f < record.count() && !present; ++f)
                present = record.fieldName(f).compare(match.captured(1), Qt::CaseInsensitive) == 0;
            if (!present)
                statements.append(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                      .arg(AuditTable, match.captured(1), match.captured(2)));
        }
    }
    return statements;
}

QSet<QString> auditIndexNames(const QSqlDatabase &db)
{
    QSqlQuery query =
        db::Dialect::of(db).isSqlite()
            ? db::run(db,
                      QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' "
                                     "AND upper(tbl_name) = ?"),
                      {AuditTable})
            : db::run(db,
                      QStringLiteral("SELECT indexname FROM pg_indexes WHERE schemaname = "
                                     "current_schema() AND upper(tablename) = ?"),
                      {AuditTable});
    QSet<QString> names;
    while (query.next())
        names.insert(query.value(0).toString().toUpper());
    return names;
}

// The schema's indexes on the audit table that the database lacks, by name,
// with the statement that creates each.
QList<std::pair<QString, QString>> missingIndexStatements(const QSqlDatabase &db)
{
    static const QRegularExpression index(
        QStringLiteral(R"(^CREATE INDEX (\w+) ON %1\b)").arg(AuditTable));
    const QSet<QString> present = auditIndexNames(db);
    QList<std::pair<QString, QString>> missing;
    const QStringList all = db::schemaStatements(db::Dialect::of(db));
    for (QString statement : all) {
        const QRegularExpressionMatch match = index.match(statement);
        if (!match.hasMatch() || present.contains(match.captured(1).toUpper()))
            continue;
        statement.replace(0, int(QStringLiteral("CREATE INDEX ").size()),
                          QStringLiteral("CREATE INDEX IF NOT EXISTS "));
        missing.append({match.captured(1), statement});
    }
    return missing;
}

} // namespace

QStringList upgradeAuditTable(const QSqlDatabase &db)
{
    // As with the table itself, a second server doing the same at the same
    // moment may fail on what the first just added: look again and go on.
    QString lastError;
    for (int attempt = 0, pauseMs = 100; attempt < 5; ++attempt, pauseMs *= 2) {
        const QStringList columns = missingColumnStatements(db);
        const QList<std::pair<QString, QString>> indexes = missingIndexStatements(db);
        if (columns.isEmpty() && indexes.isEmpty())
            return {};
        try {
            QStringList done;
            db::Transaction transaction(db);
            for (const QString &statement : columns) {
                db::execDirect(db, statement);
                done.append(QStringLiteral("the audit table predates its history columns: %1")
                                .arg(statement));
            }
            for (const auto &[name, statement] : indexes) {
                db::execDirect(db, statement);
                done.append(QStringLiteral("created the index %1 on %2").arg(name, AuditTable));
            }
            transaction.commit();
            return done;
        } catch (const db::DbError &e) {
            lastError = e.message();
        }
        if (attempt < 4)
            QThread::msleep(pauseMs);
    }
    throw db::DbError(QStringLiteral("cannot bring the audit table %1 up to date: %2")
                          .arg(AuditTable, lastError));
}

namespace {
thread_local AuditNotes *currentNotes = nullptr;
} // namespace

AuditNotes::AuditNotes() : m_previous(currentNotes)
{
    currentNotes = this;
}

AuditNotes::~AuditNotes()
{
    currentNotes = m_previous;
}

void AuditNotes::note(const QString &principal)
{
    // Every change writes one row per principal it changed: nothing to merge.
    if (currentNotes)
        currentNotes->m_principals.append(principal);
}

qint64 writeAudit(const QSqlDatabase &db, const AuditEntry &entry)
{
    AuditNotes::note(entry.principal());
    // Worked out once here, so that a page of the history never reads the
    // whole sets a toggle-all writes.
    const QString summary = entry.summary.isNull() ? storedSummary(entry) : entry.summary;
    QSqlQuery query = db::run(
        db,
        QStringLiteral("INSERT INTO AUDITORIA (DTAUDITORIA, NMADMINISTRADOR, NMMETODO, "
                       "TPPRINCIPAL, CDPRINCIPAL, DSITENS, DSANTES, DSDEPOIS, "
                       "IDAUDITORIADESFEITA, DSRESUMO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "RETURNING IDAUDITORIA"),
        {now(), entry.administrator, entry.method, QString(entry.kind), entry.code,
         compactJson(entry.items), compactJson(entry.before), compactJson(entry.after),
         entry.undoes > 0 ? QVariant(entry.undoes) : QVariant(QMetaType::fromType<qint64>()),
         summary.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(summary)});
    if (!query.next())
        throw db::DbError(QStringLiteral("the audit row was written without an id"));
    return query.value(0).toLongLong();
}

QString auditColumns(const QSqlDatabase &db)
{
    // `quv-server audit` reads a database the server has not upgraded yet.
    if (auditRecord(db).contains(QStringLiteral("IDAUDITORIADESFEITA")))
        return AuditRowColumns;
    return QString(AuditRowColumns)
        .replace(QStringLiteral("IDAUDITORIADESFEITA"), QStringLiteral("NULL"));
}

QList<AuditEntry> readAudit(const QSqlDatabase &db, const AuditFilter &filter)
{
    // Only fixed fragments join the statement; every value is bound.
    QStringList conditions;
    QVariantList values;
    if (!filter.principal.isEmpty()) {
        conditions.append(QStringLiteral("TPPRINCIPAL = ? AND CDPRINCIPAL = ?"));
        values << filter.principal.left(1) << filter.principal.mid(1);
    }
    if (!filter.administrator.isEmpty()) {
        conditions.append(QStringLiteral("NMADMINISTRADOR = ?"));
        values << filter.administrator;
    }
    if (!filter.since.isEmpty()) {
        conditions.append(QStringLiteral("DTAUDITORIA >= ?"));
        values << filter.since;
    }
    if (!filter.until.isEmpty()) {
        conditions.append(QStringLiteral("DTAUDITORIA <= ?"));
        values << filter.until;
    }
    if (filter.afterId > 0) {
        conditions.append(QStringLiteral("IDAUDITORIA > ?"));
        values << filter.afterId;
    }
    QString sql = QStringLiteral("SELECT ") + auditColumns(db) + QStringLiteral(" FROM AUDITORIA");
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    sql += QStringLiteral(" ORDER BY IDAUDITORIA");
    if (filter.limit > 0) {
        sql += QStringLiteral(" LIMIT ?");
        values << filter.limit;
    }
    QSqlQuery query = db::run(db, sql, values);
    QList<AuditEntry> entries;
    while (query.next())
        entries.append(auditEntryAt(query));
    return entries;
}

QString csvField(const QString &original)
{
    // A spreadsheet runs a cell that starts like a formula; the quote makes
    // it plain text there, and the trail holds names and codes that anyone
    // with a grant to change could have chosen.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    const QString value = !original.isEmpty() && formulaStarts.contains(original.front())
                              ? QLatin1Char('\'') + original
                              : original;
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"')) &&
        !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r')))
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString formatAuditStart(AuditFormat format)
{
    switch (format) {
    case AuditFormat::Json:
        return QStringLiteral("[");
    case AuditFormat::Csv:
        // RFC 4180: CRLF line ends, quoted fields where needed.
        return QStringLiteral(
            "id,time,administrator,method,principal,items,before,after,added,removed,summary\r\n");
    case AuditFormat::Text:
        break;
    }
    return {};
}

QString formatAudit(const QList<DescribedEntry> &entries, AuditFormat format, bool first)
{
    QString text;
    for (const DescribedEntry &d : entries) {
        const AuditEntry &e = d.row;
        switch (format) {
        case AuditFormat::Json: {
            QJsonObject object{{QStringLiteral("id"), e.id},
                               {QStringLiteral("time"), e.time},
                               {QStringLiteral("administrator"), e.administrator},
                               {QStringLiteral("method"), e.method},
                               {QStringLiteral("principal"), e.principal()},
                               {QStringLiteral("items"), e.items},
                               {QStringLiteral("before"), e.before},
                               {QStringLiteral("after"), e.after},
                               {QStringLiteral("added"), d.delta.side(true)},
                               {QStringLiteral("removed"), d.delta.side(false)},
                               {QStringLiteral("changed"), d.entry.changed()},
                               {QStringLiteral("summary"), history::summary(d.entry)}};
            if (e.undoes > 0)
                object.insert(QStringLiteral("undoes"), e.undoes);
            text += (first ? QStringLiteral("\n") : QStringLiteral(",\n")) +
                    QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
            break;
        }
        case AuditFormat::Csv: {
            const QStringList fields{QString::number(e.id),
                                     e.time,
                                     e.administrator,
                                     e.method,
                                     e.principal(),
                                     compactJson(e.items),
                                     compactJson(e.before),
                                     compactJson(e.after),
                                     compactJson(d.delta.side(true)),
                                     compactJson(d.delta.side(false)),
                                     history::summary(d.entry)};
            QStringList quoted;
            for (const QString &field : fields)
                quoted.append(csvField(field));
            text += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
            break;
        }
        case AuditFormat::Text: {
            // The history's own words, lower-cased after the colon.
            QString summary = history::summary(d.entry);
            summary[0] = summary[0].toLower();
            text += QStringLiteral("#%1 %2 %3 %4 %5%6: %7\n")
                        .arg(e.id)
                        .arg(e.time, e.administrator, e.method, e.principal(),
                             d.entry.principalName.isEmpty()
                                 ? QString()
                                 : QStringLiteral(" (%1)").arg(d.entry.principalName),
                             summary);
            break;
        }
        }
        first = false;
    }
    return text;
}

QString formatAuditEnd(AuditFormat format, bool anyRows)
{
    if (format == AuditFormat::Json)
        return anyRows ? QStringLiteral("\n]\n") : QStringLiteral("]\n");
    return {};
}

QString normalisedTime(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return {};
        time = QDateTime(date, QTime(0, 0), Qt::UTC);
    }
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return timestamp(time);
}

int runAuditCommand(const QStringList &arguments, QTextStream &out)
{
    cli::CommandLine command(QStringLiteral("quv-server audit"),
                             QStringLiteral("Lists the audit trail of grant and filter changes."));
    const QCommandLineOption dbOption(QStringLiteral("db"),
                                      QStringLiteral("Database: sqlite:/path/file.db or "
                                                     "postgres://user:password@host:port/dbname."),
                                      QStringLiteral("conn"));
    const QCommandLineOption principal(QStringLiteral("principal"),
                                       QStringLiteral("Only changes of G<group> or O<operator>."),
                                       QStringLiteral("key"));
    const QCommandLineOption administrator(QStringLiteral("administrator"),
                                           QStringLiteral("Only changes by this administrator."),
                                           QStringLiteral("name"));
    const QCommandLineOption since(QStringLiteral("since"),
                                   QStringLiteral("Only changes at or after this ISO-8601 time "
                                                  "(UTC unless it says its zone)."),
                                   QStringLiteral("time"));
    const QCommandLineOption until(QStringLiteral("until"),
                                   QStringLiteral("Only changes at or before this ISO-8601 time "
                                                  "(a bare date: that whole day)."),
                                   QStringLiteral("time"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("text (default), json or csv."),
                                    QStringLiteral("format"), QStringLiteral("text"));
    command.addOptions({dbOption, principal, administrator, since, until, format});

    QStringList rest = arguments;
    if (rest.size() > 1)
        rest.removeAt(1); // "audit"
    const cli::CommandLine::Outcome outcome = command.read(rest);
    switch (outcome.action) {
    case cli::CommandLine::Outcome::Action::Help:
    case cli::CommandLine::Outcome::Action::Version:
        out << outcome.text;
        return cli::ExitSuccess;
    case cli::CommandLine::Outcome::Action::Usage:
        out.flush();
        return command.usageError(outcome.text);
    case cli::CommandLine::Outcome::Action::Run:
        break;
    }

    AuditFilter filter;
    AuditFormat chosen = AuditFormat::Text;
    QString connection;
    try {
        connection = command.value(dbOption);
        if (connection.isEmpty())
            throw cli::UsageError(QStringLiteral("no database given: pass --db <conn>"));
        try {
            parseConnectionString(connection);
        } catch (const ConnectionStringError &e) {
            throw cli::UsageError(QStringLiteral("--db: %1").arg(e.message()));
        }
        filter.principal = command.value(principal);
        if (command.isSet(principal) &&
            (filter.principal.size() < 2 || (filter.principal.front() != QLatin1Char('G') &&
                                             filter.principal.front() != QLatin1Char('O'))))
            throw cli::UsageError(
                QStringLiteral("--principal '%1' must be G<group code> or O<operator code>")
                    .arg(filter.principal));
        filter.administrator = command.value(administrator);
        for (const auto &[option, target] :
             {std::pair{&since, &filter.since}, std::pair{&until, &filter.until}}) {
            if (!command.isSet(*option))
                continue;
            *target = normalisedTime(command.value(*option));
            if (target->isEmpty())
                throw cli::UsageError(QStringLiteral("--%1 '%2' is not an ISO-8601 date or time "
                                                     "(e.g. 2024-05-31T13:45:00Z)")
                                          .arg(option->names().first(), command.value(*option)));
        }
        // A bare --until date means the whole of that day.
        if (command.isSet(until) && QDate::fromString(command.value(until), Qt::ISODate).isValid())
            filter.until =
                normalisedTime(command.value(until))
                    .replace(QStringLiteral("00:00:00.000"), QStringLiteral("23:59:59.999"));
        const QString formatName = command.choice(
            format, {QStringLiteral("text"), QStringLiteral("json"), QStringLiteral("csv")});
        chosen = formatName == QLatin1StringView("json")  ? AuditFormat::Json
                 : formatName == QLatin1StringView("csv") ? AuditFormat::Csv
                                                          : AuditFormat::Text;
    } catch (const cli::UsageError &e) {
        return command.usageError(e.message());
    }

    for (const QString &warning : commandLineSecretWarnings(connection, false))
        QTextStream(stderr) << "quv-server audit: " << warning << '\n';
    const QString name = QStringLiteral("quv-server-audit");
    int status = cli::ExitSuccess;
    try {
        const QSqlDatabase db = db::openDatabase(connection, name, db::OpenMode::ReadOnly);
        // Listing must not change the database: creating the table is the
        // server's business.
        if (!hasAuditTable(db))
            throw db::DbError(
                QStringLiteral("the database has no audit table (%1) yet: it was made "
                               "before the audit trail existed, and quv-server "
                               "adds the table when it next starts on it")
                    .arg(AuditTable));
        // A slice at a time: a trail of a million rows never sits in memory.
        db::StatementCache statements(db);
        filter.limit = 500;
        bool any = false;
        out << formatAuditStart(chosen);
        for (;;) {
            const QList<AuditEntry> entries = readAudit(db, filter);
            if (entries.isEmpty())
                break;
            out << formatAudit(describeAudit(statements, entries), chosen, !any);
            any = true;
            filter.afterId = entries.last().id;
        }
        out << formatAuditEnd(chosen, any);
        if (!any)
            QTextStream(stderr) << "quv-server audit: no change matches\n";
    } catch (const db::DbError &e) {
        out.flush();
        status = command.failure(e.message());
    }
    db::closeDatabase(name);
    return status;
}

} // namespace quv::server
