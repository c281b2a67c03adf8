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
constexpr long PathFileAccess = 75;
constexpr long PathNotFound = 76;
constexpr long InvalidUseOfNull = 94;
constexpr long DuplicateKey = 457;
constexpr long Unexpected = 440;
constexpr long ObjectNotSet = 91;          // "Object variable or With block variable not set"
constexpr long StoreInvalidArgument = 3001; // a store read that gave no rows to work with
constexpr long StoreDuplicateValue = 3022;  // a row the store refused as a duplicate
constexpr long StoreTransaction = 3034;     // a transaction that could not be begun or committed
constexpr long StoreObjectInvalid = 3420;   // the store object is gone ("Object invalid or no longer set.")
}
