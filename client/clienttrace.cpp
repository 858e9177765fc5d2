/*
 * Starts the trace provider at null, so ClientTrace skips its trace points.
 */
#include "clienttrace.h"

PWPP_PROVIDER ClientTraceProvider = nullptr;
