/*
 * Defines the version text from a macro the build must supply.
 */
#include "consts/consts.h"

#ifndef TARSK_VERSION
#error "TARSK_VERSION must name the build's version"
#endif

namespace tarsk::consts {

constinit const std::string_view kVersion = TARSK_VERSION;

}  // namespace tarsk::consts
