/* A library that stands in for libpq in the tests of its loading: it is found by libpq's
 * name, and has every function that the PostgreSQL store calls but the last one it
 * resolves, PQtransactionStatus. None of them is ever called. */
void PQclear(void) {}
void PQcmdTuples(void) {}
void PQconnectdbParams(void) {}
void PQconninfoFree(void) {}
void PQconninfoParse(void) {}
void PQerrorMessage(void) {}
void PQexec(void) {}
void PQexecParams(void) {}
void PQfinish(void) {}
void PQfreemem(void) {}
void PQgetisnull(void) {}
void PQgetlength(void) {}
void PQgetvalue(void) {}
void PQnfields(void) {}
void PQntuples(void) {}
void PQresultErrorField(void) {}
void PQresultStatus(void) {}
void PQsetNoticeProcessor(void) {}
void PQstatus(void) {}
