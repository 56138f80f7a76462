// The members of the Java objects that the table natives read and write: puts and their cells,
// results, gets, scans, row constraints and increments. The natives never make these objects.
//
// Each object must be of the class of its role, or of a subclass, on which the ids are looked up
// once and kept for the life of the process (see RoleClass). Thread-safe.

#pragma once

#include <jni.h>

#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"

namespace tovi::fs {

// com.tovi.fs.jni.ToviPut
struct PutFields {
  CachedField key{"key", "[B"};
  CachedField families{"families", "[I"};
  CachedField cellsPerFamily{"cellsPerFamily", "[I"};
  CachedField rowTotalBytes{"rowTotalBytes", "J"};
  CachedField numFamilies{"numFamilies", "I"};
  CachedField numCells{"numCells", "I"};
  CachedField status{"status", "I"};
  CachedField type{"type", "B"};
  CachedField rowTimeStamp{"rowTimeStamp", "J"};
  CachedField next{"next", "Lcom/tovi/fs/jni/ToviPut;"};
  CachedField tableUuid{"tableUuid", "[B"};
  CachedField keyvals{"keyvals", "[Lcom/tovi/fs/jni/ToviKeyValue;"};
  RoleClass objects{toviPutClass};

  // Whether the object is a ToviPut. Leaves nothing pending.
  bool Found(JNIEnv* env, jobject put) {
    return objects.Admits(env, put, key, families, cellsPerFamily, rowTotalBytes, numFamilies,
                          numCells, status, type, rowTimeStamp, next, tableUuid, keyvals);
  }
};
inline constinit PutFields putFields;
// Called on a writer thread once the flush that carried the put has finished.
inline constinit CachedMethod putDone("done", "()V");

// com.tovi.fs.jni.ToviKeyValue: one cell of a put.
struct KeyValueFields {
  CachedField serializedKeyValue{"serializedKeyValue", "[B"};
  CachedField columnOff{"columnOff", "I"};
  CachedField valueOff{"valueOff", "I"};
  CachedField columnLen{"columnLen", "I"};
  CachedField valueLen{"valueLen", "I"};
  CachedField value{"value", "[B"};
  CachedField qualifier{"qualifier", "[B"};
  CachedField firstCell{"firstCell", "Z"};
  CachedField lastCell{"lastCell", "Z"};
  CachedField deleteColumn{"deleteColumn", "Z"};
  CachedField timestamp{"timestamp", "J"};
  RoleClass objects{toviKeyValueClass};

  bool Found(JNIEnv* env, jobject cell) {
    return objects.Admits(env, cell, serializedKeyValue, columnOff, valueOff, columnLen, valueLen,
                          value, qualifier, firstCell, lastCell, deleteColumn, timestamp);
  }
};
inline constinit KeyValueFields keyValueFields;

// com.tovi.fs.jni.ToviResult: one row read, as offsets into its byte buffer.
struct ResultFields {
  CachedField bufSize{"bufSize", "I"};
  CachedField keyLength{"keyLength", "I"};
  CachedField columnOffsets{"columnOffsets", "[I"};
  CachedField columnLengths{"columnLengths", "[I"};
  CachedField timestamps{"timestamps", "[J"};
  CachedField valueOffsets{"valueOffsets", "[I"};
  CachedField valueLengths{"valueLengths", "[I"};
  CachedField cfIds{"cfIds", "[I"};
  CachedField cellsPerFamily{"cellsPerFamily", "[I"};
  CachedField versions{"versions", "[I"};
  CachedField bbuf{"bbuf", "Ljava/nio/ByteBuffer;"};
  RoleClass objects{toviResultClass};

  bool Found(JNIEnv* env, jobject result) {
    return objects.Admits(env, result, bufSize, keyLength, columnOffsets, columnLengths, timestamps,
                          valueOffsets, valueLengths, cfIds, cellsPerFamily, versions, bbuf);
  }
};
inline constinit ResultFields resultFields;

// com.tovi.fs.jni.ToviGet
struct GetFields {
  CachedField rowConstraint{"rowConstraint", "Lcom/tovi/fs/jni/ToviRowConstraint;"};
  CachedField result{"result", "Lcom/tovi/fs/jni/ToviResult;"};
  CachedField arenaAddr{"arenaAddr", "J"};
  CachedField filter{"filter", "[B"};
  CachedField key{"key", "[B"};
  RoleClass objects{toviGetClass};

  bool Found(JNIEnv* env, jobject get) {
    return objects.Admits(env, get, rowConstraint, result, arenaAddr, filter, key);
  }
};
inline constinit GetFields getFields;

// com.tovi.fs.jni.ToviScan. `batch` and `caching` must be there, but are not read.
struct ScanFields {
  CachedField rowConstraint{"rowConstraint", "Lcom/tovi/fs/jni/ToviRowConstraint;"};
  CachedField batch{"batch", "I"};
  CachedField caching{"caching", "I"};
  CachedField stopRow{"stopRow", "[B"};
  CachedField filter{"filter", "[B"};
  CachedField shouldFlush{"shouldFlush", "Z"};
  CachedField startRow{"startRow", "[B"};
  RoleClass objects{toviScanClass};

  bool Found(JNIEnv* env, jobject scan) {
    return objects.Admits(env, scan, rowConstraint, batch, caching, stopRow, filter, shouldFlush,
                          startRow);
  }
};
inline constinit ScanFields scanFields;

// com.tovi.fs.jni.ToviRowConstraint
struct RowConstraintFields {
  CachedField families{"families", "[I"};
  CachedField columnsPerFamily{"columnsPerFamily", "[I"};
  CachedField columns{"columns", "[[B"};
  CachedField numFamilies{"numFamilies", "I"};
  CachedField numColumns{"numColumns", "I"};
  CachedField minStamp{"minStamp", "J"};
  CachedField maxStamp{"maxStamp", "J"};
  CachedField maxVersions{"maxVersions", "I"};
  RoleClass objects{toviRowConstraintClass};

  bool Found(JNIEnv* env, jobject constraint) {
    return objects.Admits(env, constraint, families, columnsPerFamily, columns, numFamilies,
                          numColumns, minStamp, maxStamp, maxVersions);
  }
};
inline constinit RowConstraintFields rowConstraintFields;

// com.tovi.fs.jni.ToviIncrement
struct IncrementFields {
  CachedField rowConstraint{"rowConstraint", "Lcom/tovi/fs/jni/ToviRowConstraint;"};
  CachedField deltas{"deltas", "[J"};
  CachedField newValues{"newValues", "[J"};
  CachedField timestamp{"timestamp", "J"};
  CachedField key{"key", "[B"};
  RoleClass objects{toviIncrementClass};

  bool Found(JNIEnv* env, jobject increment) {
    return objects.Admits(env, increment, rowConstraint, deltas, newValues, timestamp, key);
  }
};
inline constinit IncrementFields incrementFields;

}  // namespace tovi::fs
