; The setup program of the driver: installs KT58_2M.dll and kt58.exe into a folder of their own,
; registers the DLL as the 32-bit regsvr32 does and writes the Add/Remove Programs entry; its
; uninstaller takes the files away again, and the class entries and that entry when they name its
; own folder, and leaves the host's device library as it is. An install into another folder than
; the installed copy's moves the install: the copy's files and its uninstaller go once the new
; folder is registered. Built by the windows build's "installer" target, which passes
;   /DVERSION=a.b.c.d /DDLL=path /DTOOL=path /DOUTFILE=path
; Exit codes, also in silent mode (/S): 0 done, 1 cancelled (a file in use), 2 failed. In silent
; mode the reason of a failure goes to the standard error stream as one line.
Unicode true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "KT58_2M meter driver"
!define PUBLISHER "vrok"
!define CLSID "{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}"
!define PROGID "KT58_2M.KT58_2MAccess"
!define ARP_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KT58_2M"
!define HOST_KEY "SoftWare\Talvon"
!define EXIT_CANCELLED 1
!define EXIT_FAILED 2

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion ${VERSION}
VIAddVersionKey ProductName "${PRODUCT}"
VIAddVersionKey CompanyName "${PUBLISHER}"
VIAddVersionKey FileDescription "${PRODUCT} setup"
VIAddVersionKey FileVersion ${VERSION}
VIAddVersionKey ProductVersion ${VERSION}
VIAddVersionKey LegalCopyright ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var ClassWasRegistered ; the class's InProcServer32 before this install: a failed first install removes only what it wrote
Var Library            ; the host's device library, "" when there is none
Var Moved              ; "1" once both installed files have stepped aside for the new ones
Var OldFolder          ; the installed copy's folder when this install moves it elsewhere, else ""
Var OldLeft            ; the files of that copy that could not be removed, each after a blank

; ---- shared by the installer and the uninstaller ----

; Report TEXT: tells the user why the setup stops: a message box, or in silent mode one line on
; the standard error stream (the caller's console or redirection).
!macro DefineReport un who
Function ${un}Report
  Exch $0
  Push $1
  DetailPrint "$0"
  ${If} ${Silent}
    System::Call 'kernel32::GetStdHandle(i -12) p.r1'
    ${If} $1 P<> 0
    ${AndIf} $1 P<> -1
      FileWrite $1 "KT58_2M ${who}: $0$\r$\n"
    ${EndIf}
  ${Else}
    MessageBox MB_OK|MB_ICONSTOP "$0"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DefineReport "" setup
!insertmacro DefineReport "un." uninstall

; InUse PATH: leaves on the stack PATH when the file exists and cannot be opened for writing (a
; running host holds the DLL, a running kt58.exe its program), else "".
!macro DefineInUse un
Function ${un}InUse
  Exch $0
  Push $1
  ${If} ${FileExists} "$0"
    ClearErrors
    FileOpen $1 "$0" a
    ${IfNot} ${Errors}
      FileClose $1
      StrCpy $0 ""
    ${EndIf}
  ${Else}
    StrCpy $0 ""
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; WaitUntilFree FOLDER: asks the user to close what holds an installed file of FOLDER, Retry
; checks again, Cancel ends the setup with nothing changed. Silent mode cancels at once.
Function ${un}WaitUntilFree
  Exch $1
  Push $0
  retry:
    Push "$1\KT58_2M.dll"
    Call ${un}InUse
    Pop $0
    ${If} $0 == ""
      Push "$1\kt58.exe"
      Call ${un}InUse
      Pop $0
    ${EndIf}
    ${If} $0 != ""
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$0 is in use: close the host program and every kt58, then choose Retry. Cancel leaves the installed files as they are." /SD IDCANCEL IDRETRY retry
      Push "$0 is in use (is the host program running?); nothing was changed"
      Call ${un}Report
      SetErrorLevel ${EXIT_CANCELLED}
      Quit
    ${EndIf}
  Pop $0
  Pop $1
FunctionEnd
!macroend
!insertmacro DefineInUse ""
!insertmacro DefineInUse "un."

; SameFolder A B: leaves "1" on the stack when A and B name one folder (as typed, or by their
; short forms when both exist), "" otherwise.
!macro DefineSameFolder un
Function ${un}SameFolder
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  StrCpy $2 ""
  ${If} $0 == $1
    StrCpy $2 "1"
  ${Else}
    GetFullPathName /SHORT $3 "$0"
    GetFullPathName /SHORT $0 "$1"
    ${If} $3 != ""
    ${AndIf} $3 == $0
      StrCpy $2 "1"
    ${EndIf}
  ${EndIf}
  StrCpy $0 $2
  Pop $3
  Pop $2
  Exch $0
  Exch
  Pop $1
FunctionEnd
!macroend
!insertmacro DefineSameFolder ""
!insertmacro DefineSameFolder "un."

; ClassIsOurs: leaves "1" on the stack when the class's server is the DLL in $INSTDIR (long or
; short form), "" when it is a copy elsewhere or there is none.
!macro DefineClassIsOurs un
Function ${un}ClassIsOurs
  Push $0
  Push $1
  ReadRegStr $0 HKCR "CLSID\${CLSID}\InProcServer32" ""
  GetFullPathName /SHORT $1 "$INSTDIR\KT58_2M.dll"
  ${If} $0 == ""
    StrCpy $1 ""
  ${ElseIf} $0 == $1
  ${OrIf} $0 == "$INSTDIR\KT58_2M.dll"
    StrCpy $1 "1"
  ${Else}
    StrCpy $1 ""
  ${EndIf}
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro DefineClassIsOurs ""
!insertmacro DefineClassIsOurs "un."

; RemoveClassEntries: the five entries of the class under HKEY_CLASSES_ROOT (the driver's own
; unregistration removes nothing).
!macro DefineRemoveClassEntries un
Function ${un}RemoveClassEntries
  DeleteRegKey HKCR "${PROGID}"
  DeleteRegKey HKCR "CLSID\${CLSID}"
FunctionEnd
!macroend
!insertmacro DefineRemoveClassEntries ""
!insertmacro DefineRemoveClassEntries "un."

; ---- the installer ----

Function .onInit
  SetRegView 32
  ${If} $INSTDIR == ""
    Call DefaultFolder
  ${EndIf}
FunctionEnd

; HostFolder: the host's installation folder from InstallPath (one trailing backslash dropped,
; as the driver does), "" when the value is missing or names no folder.
Function HostFolder
  Push $0
  Push $1
  ReadRegStr $0 HKLM "${HOST_KEY}" "InstallPath"
  StrCpy $1 $0 1 -1
  ${If} $1 == "\"
    StrCpy $0 $0 -1
  ${EndIf}
  ${IfNot} ${FileExists} "$0\*.*"
  ${OrIf} $0 == ""
    StrCpy $0 ""
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; DefaultFolder: where an earlier install went; else a folder in the host's installation
; folder; else one in the 32-bit Program Files.
Function DefaultFolder
  ReadRegStr $0 HKLM "${ARP_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\KT58_2M.dll"
    StrCpy $INSTDIR $0
    Return
  ${EndIf}
  Call HostFolder
  Pop $0
  ${If} $0 != ""
    StrCpy $INSTDIR "$0\KT58_2M"
  ${Else}
    StrCpy $INSTDIR "$PROGRAMFILES32\KT58_2M"
  ${EndIf}
FunctionEnd

; StepAside NAME: the installed NAME becomes NAME.old (a stale NAME.old goes first); sets the
; error flag when the rename fails.
Function StepAside
  Exch $0
  Delete "$INSTDIR\$0.old"
  ${If} ${FileExists} "$INSTDIR\$0"
    Rename "$INSTDIR\$0" "$INSTDIR\$0.old"
  ${EndIf}
  Pop $0
FunctionEnd

; MoveIn NAME: NAME.new takes the place of NAME; sets the error flag when the rename fails.
Function MoveIn
  Exch $0
  Rename "$INSTDIR\$0.new" "$INSTDIR\$0"
  Pop $0
FunctionEnd

; Restore NAME: undoes the unpacking, StepAside and MoveIn for NAME: the new file goes, the old
; one comes back.
Function Restore
  Exch $0
  Delete "$INSTDIR\$0.new"
  ${If} ${FileExists} "$INSTDIR\$0.old"
    Delete "$INSTDIR\$0"
    Rename "$INSTDIR\$0.old" "$INSTDIR\$0"
  ${ElseIf} $Moved == "1"
    Delete "$INSTDIR\$0"
  ${EndIf}
  Pop $0
FunctionEnd

; RollBack TEXT: puts back what this install changed (files, the class entries: none, or the
; server they named before, the host's library), removes a folder it left empty, reports TEXT
; and ends with EXIT_FAILED. A copy this install was to move from is still all there.
Function RollBack
  Push "KT58_2M.dll"
  Call Restore
  Push "kt58.exe"
  Call Restore
  ${If} $ClassWasRegistered == ""
    Call RemoveClassEntries
  ${Else}
    WriteRegStr HKCR "CLSID\${CLSID}\InProcServer32" "" $ClassWasRegistered
  ${EndIf}
  ${If} $Library != ""
    System::Call 'kernel32::CopyFileW(w "$PLUGINSDIR\rawdev.lib", w "$Library", i 0) i.r0'
  ${EndIf}
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  Call Report
  SetErrorLevel ${EXIT_FAILED}
  Quit
FunctionEnd

; Replace: after the section has unpacked the new files (the error flag set when it failed),
; both installed files step aside, both new ones move in; a failed step rolls back. Once both
; have stepped aside, a file without its NAME.old is a new one.
Function Replace
  ${If} ${Errors}
    Push "the files could not be written to $INSTDIR"
    Call RollBack
  ${EndIf}
  Push "KT58_2M.dll"
  Call StepAside
  Push "kt58.exe"
  Call StepAside
  ${If} ${Errors}
    Push "the installed files in $INSTDIR could not be replaced"
    Call RollBack
  ${EndIf}
  StrCpy $Moved "1"
  Push "KT58_2M.dll"
  Call MoveIn
  Push "kt58.exe"
  Call MoveIn
  ${If} ${Errors}
    Push "the new files could not take their places in $INSTDIR"
    Call RollBack
  ${EndIf}
FunctionEnd

; SaveLibrary: a copy of the host's device library, the one the driver's registration updates,
; so that a failed registration can leave it as it was.
Function SaveLibrary
  StrCpy $Library ""
  Call HostFolder
  Pop $0
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\rawdev.lib"
    InitPluginsDir
    System::Call 'kernel32::CopyFileW(w "$0\rawdev.lib", w "$PLUGINSDIR\rawdev.lib", i 0) i.r1'
    ${If} $1 <> 0
      StrCpy $Library "$0\rawdev.lib"
    ${EndIf}
  ${EndIf}
FunctionEnd

; CallRegisterServer: what the 32-bit regsvr32 does with the DLL: load it, call its
; DllRegisterServer, unload it. Leaves the HRESULT as text on the stack, or a reason why it
; could not be called.
Function CallRegisterServer
  System::Call 'ole32::OleInitialize(p 0) i'
  System::Call 'kernel32::LoadLibraryExW(w "$INSTDIR\KT58_2M.dll", p 0, i 8) p.r0'
  ${If} $0 P= 0
    System::Call 'ole32::OleUninitialize()'
    Push "KT58_2M.dll could not be loaded"
    Return
  ${EndIf}
  System::Call 'kernel32::GetProcAddress(p r0, m "DllRegisterServer") p.r1'
  ${If} $1 P= 0
    StrCpy $2 "KT58_2M.dll has no DllRegisterServer"
  ${Else}
    System::Call '::$1() i.r2'
    IntFmt $2 "0x%08X" $2
  ${EndIf}
  System::Call 'kernel32::FreeLibrary(p r0)'
  System::Call 'ole32::OleUninitialize()'
  Push $2
FunctionEnd

; ClassEntriesWritten: leaves "1" on the stack when all five class entries are there and name
; this DLL, "" otherwise: the registration's own answer may be S_OK when the registry refused.
Function ClassEntriesWritten
  Push $0
  Push $1
  StrCpy $1 ""
  ClearErrors
  ReadRegStr $0 HKCR "${PROGID}" ""
  ReadRegStr $0 HKCR "CLSID\${CLSID}" ""
  ReadRegStr $0 HKCR "CLSID\${CLSID}\ProgID" ""
  ${IfNot} ${Errors}
  ${AndIf} $0 == "${PROGID}"
    ReadRegStr $0 HKCR "${PROGID}\CLSID" ""
    ${IfNot} ${Errors}
    ${AndIf} $0 == "${CLSID}"
      ReadRegStr $0 HKCR "CLSID\${CLSID}\InProcServer32" ""
      ${IfNot} ${Errors}
      ${AndIf} $0 != ""
        Call ClassIsOurs
        Pop $1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

; Register: DllRegisterServer must answer S_OK and the class entries must name this DLL;
; otherwise the install rolls back.
Function Register
  Call SaveLibrary
  DetailPrint "Registering $INSTDIR\KT58_2M.dll"
  Call CallRegisterServer
  Pop $0
  ${If} $0 != "0x00000000"
    Push "the registration of KT58_2M.dll failed (DllRegisterServer: $0); the install was undone"
    Call RollBack
  ${EndIf}
  Call ClassEntriesWritten
  Pop $0
  ${If} $0 != "1"
    Push "the registration of KT58_2M.dll did not write the class entries under HKEY_CLASSES_ROOT (no rights to the registry?); the install was undone"
    Call RollBack
  ${EndIf}
FunctionEnd

; WriteArpEntry: the Add/Remove Programs entry, with the size of the installed folder.
Function WriteArpEntry
  WriteRegStr HKLM "${ARP_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${ARP_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${ARP_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayIcon" "$INSTDIR\kt58.exe"
  WriteRegStr HKLM "${ARP_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${ARP_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${ARP_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${ARP_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${ARP_KEY}" "EstimatedSize" $0
FunctionEnd

; FindOtherCopy: sets $OldFolder to the folder that the Add/Remove Programs entry names when it
; is not $INSTDIR and still holds the DLL or the uninstaller of that install.
Function FindOtherCopy
  StrCpy $OldFolder ""
  ReadRegStr $0 HKLM "${ARP_KEY}" "InstallLocation"
  ${If} $0 == ""
    Return
  ${EndIf}
  ${IfNot} ${FileExists} "$0\KT58_2M.dll"
  ${AndIfNot} ${FileExists} "$0\uninstall.exe"
    Return
  ${EndIf}
  Push $0
  Push $INSTDIR
  Call SameFolder
  Pop $1
  ${If} $1 == ""
    StrCpy $OldFolder $0
  ${EndIf}
FunctionEnd

; RemoveOldFile NAME: deletes $OldFolder\NAME; a file that stays is added to $OldLeft.
Function RemoveOldFile
  Exch $0
  Delete "$OldFolder\$0"
  ${If} ${FileExists} "$OldFolder\$0"
    StrCpy $OldLeft "$OldLeft $0"
  ${EndIf}
  Pop $0
FunctionEnd

; RemoveOldCopy: the files of the copy in $OldFolder, whose place this install has taken, and
; the folder once nothing else is left in it. A file that stays (taken since the check) is
; reported; the install itself is done.
Function RemoveOldCopy
  DetailPrint "Removing the copy in $OldFolder: the install has moved to $INSTDIR"
  StrCpy $OldLeft ""
  Push "KT58_2M.dll"
  Call RemoveOldFile
  Push "kt58.exe"
  Call RemoveOldFile
  Push "uninstall.exe"
  Call RemoveOldFile
  Push "KT58_2M.dll.old"
  Call RemoveOldFile
  Push "kt58.exe.old"
  Call RemoveOldFile
  RMDir "$OldFolder"
  ${If} $OldLeft != ""
    Push "the install moved to $INSTDIR, but$OldLeft could not be removed from $OldFolder: delete them by hand"
    Call Report
  ${EndIf}
FunctionEnd

Section "KT58_2M"
  Call FindOtherCopy
  Push $INSTDIR
  Call WaitUntilFree
  ${If} $OldFolder != ""
    DetailPrint "KT58_2M is installed in $OldFolder: this install moves it to $INSTDIR"
    Push $OldFolder
    Call WaitUntilFree
  ${EndIf}
  ReadRegStr $ClassWasRegistered HKCR "CLSID\${CLSID}\InProcServer32" ""
  ; The new files beside the installed ones, as NAME.new, so that nothing installed changes
  ; before all of them are on the disk. Unpacked here in the section, so that the folder page
  ; counts their sizes in the space required.
  ClearErrors
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=KT58_2M.dll.new" "${DLL}"
  File "/oname=kt58.exe.new" "${TOOL}"
  Call Replace
  Call Register
  Delete "$INSTDIR\KT58_2M.dll.old"
  Delete "$INSTDIR\kt58.exe.old"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call WriteArpEntry
  ${If} $OldFolder != ""
    Call RemoveOldCopy
  ${EndIf}
  DetailPrint "KT58_2M ${VERSION} is installed in $INSTDIR"
SectionEnd

; ---- the uninstaller ----

Function un.onInit
  SetRegView 32
FunctionEnd

; un.EntryIsOurs: leaves "1" on the stack when the Add/Remove Programs entry names this folder,
; "" when it names another install (this is a copy left behind) or there is none.
Function un.EntryIsOurs
  Push $0
  ReadRegStr $0 HKLM "${ARP_KEY}" "InstallLocation"
  ${If} $0 == ""
    StrCpy $0 ""
  ${Else}
    Push $0
    Push $INSTDIR
    Call un.SameFolder
    Pop $0
  ${EndIf}
  Exch $0
FunctionEnd

Section "Uninstall"
  Push $INSTDIR
  Call un.WaitUntilFree
  Call un.ClassIsOurs
  Pop $0
  ${If} $0 == "1"
    Call un.RemoveClassEntries
  ${Else}
    DetailPrint "The class is registered for another copy of KT58_2M.dll: its entries stay"
  ${EndIf}
  Delete "$INSTDIR\KT58_2M.dll"
  Delete "$INSTDIR\kt58.exe"
  Delete "$INSTDIR\uninstall.exe"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  Call un.EntryIsOurs
  Pop $0
  ${If} $0 == "1"
    DeleteRegKey HKLM "${ARP_KEY}"
  ${Else}
    DetailPrint "The Add/Remove Programs entry names another install of KT58_2M: it stays"
  ${EndIf}
SectionEnd
