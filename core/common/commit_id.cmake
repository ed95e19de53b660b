# Writes OUTPUT, a header that names the commit checked out in SOURCE_DIR. An unchanged header keeps its date.
execute_process(COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit RESULT_VARIABLE failed ERROR_QUIET)
if(failed)
    set(commit 00000000) # built from an archive of the sources
endif()
string(SUBSTRING ${commit} 0 8 commit)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "#pragma once\n\n#define KELVRIN_COMMIT_ID \"${commit}\"\n")
