' A script host's view of the driver: the object is created by its ProgID, and it has no
' members, so any property or method call fails. Prints "create <Err.Number>" and
' "member <Err.Number>" for the test to check.
Option Explicit
Dim driver, value
On Error Resume Next
Set driver = CreateObject("KT58_2M.KT58_2MAccess")
WScript.Echo "create " & Err.Number
Err.Clear
value = driver.ReadDevice
WScript.Echo "member " & Err.Number
Err.Clear
driver.OpenPort 1
WScript.Echo "method " & Err.Number
Set driver = Nothing
