/*
 * Pairs c-ares initialisation with its cleanup, which runs only after a success.
 */
#include "resolverlibrary.h"

#include <ares.h>

ResolverLibrary::ResolverLibrary() : m_ok(ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS) {}

ResolverLibrary::~ResolverLibrary()
{
    if (m_ok)
        ares_library_cleanup();
}
