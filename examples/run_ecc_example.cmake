# Runs ecc_example on a card profile whose 9A holds a new P-256 key and its
# self-signed certificate: it must end with exit code 0 after verifying the
# card's signature.
#   cmake -DPROGRAM=... -DOPENSSL=... -DWORK=dir -DINPUT=... -P run_ecc_example.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256
                        -nodes -keyout ${WORK}/key.pem -out ${WORK}/cert.pem -days 30
                        -subj /CN=ECC\ example
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "openssl could not make the key and certificate")
endif()
file(WRITE ${WORK}/ecc.json [=[
{ "readers": [ { "name": "ECC Card", "card": { "base": "demo",
  "keys": { "9A": { "key": "key.pem", "certificate": "cert.pem" } } } } ] }
]=])
set(ENV{CARDMW_READERS} virtual)
set(ENV{CARDMW_PROFILE} ${WORK}/ecc.json)
execute_process(COMMAND ${PROGRAM} "ECC Card"
                INPUT_FILE ${INPUT}
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT result EQUAL 0 OR NOT output MATCHES "verified with the certificate")
  message(FATAL_ERROR "${PROGRAM} ended with ${result} without a verified signature")
endif()
