/* Which build of libtovi is loaded. The texts are the library's and live as long as it does. */

#ifndef TOVI_BUILD_VERSION_H_
#define TOVI_BUILD_VERSION_H_

#include "tovi/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The release numbers, the build number and the build tag, joined by dots: "1.0.0.42.GA". */
TOVI_EXPORT const char* getToviBuildVersion(void);

/* "$Id: tovi-version: VERSION BUILD:REVISION $", the revision being 12 hexadecimal digits. */
TOVI_EXPORT const char* getToviBuildVersionId(void);

#ifdef __cplusplus
}
#endif

#endif /* TOVI_BUILD_VERSION_H_ */
