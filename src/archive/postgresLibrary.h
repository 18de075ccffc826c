// The PostgreSQL client library, loaded by the PostgreSQL store when it first calls it
// rather than linked into fare-network, so that no command that leaves PostgreSQL alone
// pays for loading libpq and the libraries it needs, and a machine without libpq runs
// every such command. libpq's headers still give the types at compile time.
//
// Only postgresStore.cpp includes this header: after it, each of the store's calls of a
// libpq function, written as libpq names it (PQexec(...)), goes to that function of the
// loaded library. A call of a libpq function that is not in the list below does not
// link, since nothing links libpq itself.
#pragma once

#include <libpq-fe.h>

// Every libpq function that the store calls; each is resolved and checked when the
// library is loaded.
// clang-format off
#define FARE_LIBPQ_FUNCTIONS(X) \
    X(PQclear) \
    X(PQcmdTuples) \
    X(PQconnectdbParams) \
    X(PQconninfoFree) \
    X(PQconninfoParse) \
    X(PQerrorMessage) \
    X(PQexec) \
    X(PQexecParams) \
    X(PQfinish) \
    X(PQfreemem) \
    X(PQgetisnull) \
    X(PQgetlength) \
    X(PQgetvalue) \
    X(PQnfields) \
    X(PQntuples) \
    X(PQresultErrorField) \
    X(PQresultStatus) \
    X(PQsetNoticeProcessor) \
    X(PQstatus) \
    X(PQtransactionStatus)
// clang-format on

// The functions of the loaded library, each as libpq's header declares it.
struct postgresLibrary {
#define FARE_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    FARE_LIBPQ_FUNCTIONS(FARE_LIBPQ_MEMBER)
#undef FARE_LIBPQ_MEMBER
};

// The library, loaded on the first call. When it cannot be loaded, or lacks one of the
// functions, this throws archiveFailure ("the PostgreSQL client library cannot be
// loaded: ...", at libpq.so.5), on that call and on every later one.
[[nodiscard]] const postgresLibrary &loadedPostgresLibrary();

// The store's calls, each to the loaded library.
#define PQclear(...) loadedPostgresLibrary().PQclear(__VA_ARGS__)
#define PQcmdTuples(...) loadedPostgresLibrary().PQcmdTuples(__VA_ARGS__)
#define PQconnectdbParams(...) loadedPostgresLibrary().PQconnectdbParams(__VA_ARGS__)
#define PQconninfoFree(...) loadedPostgresLibrary().PQconninfoFree(__VA_ARGS__)
#define PQconninfoParse(...) loadedPostgresLibrary().PQconninfoParse(__VA_ARGS__)
#define PQerrorMessage(...) loadedPostgresLibrary().PQerrorMessage(__VA_ARGS__)
#define PQexec(...) loadedPostgresLibrary().PQexec(__VA_ARGS__)
#define PQexecParams(...) loadedPostgresLibrary().PQexecParams(__VA_ARGS__)
#define PQfinish(...) loadedPostgresLibrary().PQfinish(__VA_ARGS__)
#define PQfreemem(...) loadedPostgresLibrary().PQfreemem(__VA_ARGS__)
#define PQgetisnull(...) loadedPostgresLibrary().PQgetisnull(__VA_ARGS__)
#define PQgetlength(...) loadedPostgresLibrary().PQgetlength(__VA_ARGS__)
#define PQgetvalue(...) loadedPostgresLibrary().PQgetvalue(__VA_ARGS__)
#define PQnfields(...) loadedPostgresLibrary().PQnfields(__VA_ARGS__)
#define PQntuples(...) loadedPostgresLibrary().PQntuples(__VA_ARGS__)
#define PQresultErrorField(...) loadedPostgresLibrary().PQresultErrorField(__VA_ARGS__)
#define PQresultStatus(...) loadedPostgresLibrary().PQresultStatus(__VA_ARGS__)
#define PQsetNoticeProcessor(...) loadedPostgresLibrary().PQsetNoticeProcessor(__VA_ARGS__)
#define PQstatus(...) loadedPostgresLibrary().PQstatus(__VA_ARGS__)
#define PQtransactionStatus(...) loadedPostgresLibrary().PQtransactionStatus(__VA_ARGS__)
