#include "server/audit.h"

#include "server/config.h"

#include "contracts/cli.h"
#include "contracts/connectionstring.h"
#include "db/connection.h"
#include "db/dialect.h"
#include "db/schema.h"
#include "db/sql.h"
#include "server/logging.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>
#include <QTimeZone>

namespace quv::server {

namespace {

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

QJsonValue parseJson(const QString &text)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"));
    if (!document.isArray() || document.array().size() != 1)
        return QJsonValue(text); // not JSON: shown as the text it is
    return document.array().first();
}

bool hasAuditTable(const QSqlDatabase &db)
{
    return !db::missingTables(db).contains(AuditTable);
}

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

void writeAudit(const QSqlDatabase &db, const AuditEntry &entry)
{
    db::run(db,
            QStringLiteral("INSERT INTO AUDITORIA (DTAUDITORIA, NMADMINISTRADOR, NMMETODO, "
                           "TPPRINCIPAL, CDPRINCIPAL, DSITENS, DSANTES, DSDEPOIS) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            {now(), entry.administrator, entry.method, QString(entry.kind), entry.code,
             compactJson(entry.items), compactJson(entry.before), compactJson(entry.after)});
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
    QString sql = QStringLiteral("SELECT IDAUDITORIA, DTAUDITORIA, NMADMINISTRADOR, NMMETODO, "
                                 "TPPRINCIPAL, CDPRINCIPAL, DSITENS, DSANTES, DSDEPOIS "
                                 "FROM AUDITORIA");
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    sql += QStringLiteral(" ORDER BY IDAUDITORIA");
    QSqlQuery query = db::run(db, sql, values);
    QList<AuditEntry> entries;
    while (query.next()) {
        AuditEntry e;
        e.id = query.value(0).toLongLong();
        e.time = query.value(1).toString();
        e.administrator = query.value(2).toString();
        e.method = query.value(3).toString();
        e.kind = query.value(4).toString().front();
        e.code = query.value(5).toString();
        e.items = parseJson(query.value(6).toString());
        e.before = parseJson(query.value(7).toString());
        e.after = parseJson(query.value(8).toString());
        entries.append(e);
    }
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

QString formatAudit(const QList<AuditEntry> &entries, AuditFormat format)
{
    QString text;
    switch (format) {
    case AuditFormat::Json: {
        QJsonArray list;
        for (const AuditEntry &e : entries)
            list.append(QJsonObject{{QStringLiteral("id"), e.id},
                                    {QStringLiteral("time"), e.time},
                                    {QStringLiteral("administrator"), e.administrator},
                                    {QStringLiteral("method"), e.method},
                                    {QStringLiteral("principal"), e.principal()},
                                    {QStringLiteral("items"), e.items},
                                    {QStringLiteral("before"), e.before},
                                    {QStringLiteral("after"), e.after}});
        text = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Indented));
        break;
    }
    case AuditFormat::Csv:
        // RFC 4180: CRLF line ends, quoted fields where needed.
        text = QStringLiteral("id,time,administrator,method,principal,items,before,after\r\n");
        for (const AuditEntry &e : entries) {
            const QStringList fields{QString::number(e.id), e.time,
                                     e.administrator,       e.method,
                                     e.principal(),         compactJson(e.items),
                                     compactJson(e.before), compactJson(e.after)};
            QStringList quoted;
            for (const QString &field : fields)
                quoted.append(csvField(field));
            text += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
        }
        break;
    case AuditFormat::Text:
        for (const AuditEntry &e : entries)
            text += QStringLiteral("#%1 %2 %3 %4 %5 items=%6 before=%7 after=%8\n")
                        .arg(e.id)
                        .arg(e.time, e.administrator, e.method, e.principal(), compactJson(e.items),
                             compactJson(e.before), compactJson(e.after));
        break;
    }
    return text;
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
        out << formatAudit(readAudit(db, filter), chosen);
    } catch (const db::DbError &e) {
        out.flush();
        status = command.failure(e.message());
    }
    db::closeDatabase(name);
    return status;
}

} // namespace quv::server
