/* Marks the declarations that libtovi.so exports; everything else in it is hidden. */

#ifndef TOVI_EXPORT_H_
#define TOVI_EXPORT_H_

#define TOVI_EXPORT __attribute__((visibility("default")))

#endif /* TOVI_EXPORT_H_ */
