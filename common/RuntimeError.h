#pragma once
#include <QString>
#include <exception>

// A run-time error as the error reporters see it: a number, the component
// that raised it and a description. Code that cannot go on throws one; the
// procedure that catches it hands its own name to an error reporter.
struct RuntimeError : std::exception {
    long number = 0;
    QString source;
    QString description;

    RuntimeError() = default;
    RuntimeError(long n, QString desc, QString src = QStringLiteral("ParlorixServer"))
        : number(n), source(std::move(src)), description(std::move(desc)) {}
    const char* what() const noexcept override { return "RuntimeError"; }
};

// Error numbers used by our own code; they follow the classic run-time
// numbering so that log readers see familiar values.
namespace ErrNo {
constexpr long InvalidCall = 5;
constexpr long Overflow = 6;
constexpr long SubscriptRange = 9;
constexpr long TypeMismatch = 13;
constexpr long FileNotFound = 53;
constexpr long FileAlreadyOpen = 55;
constexpr long DiskFull = 61;   // no space left (or the quota reached) on the disk
constexpr long PathFileAccess = 75;
constexpr long PathNotFound = 76;
constexpr long InvalidUseOfNull = 94;
constexpr long DuplicateKey = 457;
constexpr long Unexpected = 440;
constexpr long ObjectNotSet = 91;   // a needed object (such as the database) is missing
constexpr long ArgumentNotOptional = 449;
constexpr long InvalidPropertyValue = 380;
constexpr long AddressInUse = 25049;   // a listener's address and port are taken

// The database engine's numbers, as the error reporters have always shown them.
constexpr long DbEngine = 3000;            // a failure the engine gives no number for
constexpr long DbInvalidArgument = 3001;   // a store read that gave no rows to work with
constexpr long DbUpdateWithoutEdit = 3020;
constexpr long DbNoCurrentRecord = 3021;
constexpr long DbDuplicateValue = 3022;
constexpr long DbFileNotFound = 3024;
constexpr long DbReadOnly = 3027;
constexpr long DbTransaction = 3034;   // a transaction could not begin or be kept
constexpr long DbCannotOpen = 3051;
constexpr long DbQueryFailed = 3061;
constexpr long DbNoSuchQuery = 3078;
constexpr long DbOdbcCallFailed = 3146;
constexpr long DbRecordDeleted = 3167;
constexpr long DbItemNotFound = 3265;
constexpr long DbInUse = 3356;
constexpr long DbObjectInvalid = 3420;   // the connection is closed or gone
}
