; The Windows installer of emailClient, built by scripts/package-windows.sh:
;   makensis -DVERSION=1.0.0.1 -DSTAGE=folder -DOUTFILE=setup.exe emailClient.nsi
; STAGE holds what is installed: the program for the window (emailClient.exe,
; no console), the same for the command line (emailClient.com), the relay
; mailer, the Qt DLLs and plugins they load, and the compiler's runtime DLLs.
; SIGN_UNINSTALLER (optional) is the command that signs the uninstaller as it
; is written, %1 standing for its file.
;
; For the current user (the default, no administrator rights): into the
; user's own program folder, %LOCALAPPDATA%\Programs\emailClient, which the
; user can write, so the settings and the log stay beside the program. For
; all users (/ALLUSERS, or the choice on the first page; administrators
; only): into Program Files, which users cannot write, so each user's
; settings go to %LOCALAPPDATA%\emailClient. Either way the program starts
; at log-on through the Run key (the user's, or the machine's for all users)
; and has a Start menu entry.
;
; A later version installs over an earlier one in place: a running copy is
; ended as at log-off (it saves its settings), the files are replaced, the
; settings, the log and the attachments stay; a copy the installer ended is
; started again for an installation for the current user (for all users the
; next log-on starts it, not the administrator's installer).
;
; Silent: setup.exe /S [/ALLUSERS] [/D=folder]  (/D last, without quotes)
;         uninstall.exe /S [/REMOVESETTINGS]
; The uninstaller keeps the settings and the log unless asked to remove them.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION | STAGE | OUTFILE | FILELIST | WINDOW_CLASS
  !error "VERSION, STAGE, OUTFILE, FILELIST and WINDOW_CLASS must be defined"
!endif
; FILELIST: an include with one Delete line per installed file, written
; beside the stage. WINDOW_CLASS: the class of the toolkit's top-level
; windows (it names the toolkit's version).

!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER}'
!endif

!define PRODUCT "emailClient"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "emailClient developers"

Var AllUsers        ; 1: for all users, into Program Files
Var AllUsersButton
Var UserDir         ; the default folders of the two scopes
Var MachineDir
Var RemoveSettings  ; uninstaller: 1 removes the settings and the log
Var RemoveSettingsBox
Var EndedCopy       ; 1: a running copy was ended for the installation

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\emailClient.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"

Page custom ScopePage ScopePageLeave
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPre
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.SettingsPage un.SettingsPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; A running copy keeps its files open. It is told that the session ends, as
; at log-off: it saves its settings (the time of its last transmission among
; them) and ends without asking. Only a copy that hangs is killed.
!define WINDOW_TITLE "Veltrix Log Info Email Client"
!macro CLOSE_RUNNING_COPY un
Function ${un}CloseRunningCopy
  StrCpy $1 0
  ${Do}
    FindWindow $1 "${WINDOW_CLASS}" "" 0 $1
    ${If} $1 == 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowTextW(p r1, w .r2, i 256) i'
    StrLen $3 "${WINDOW_TITLE}"
    StrCpy $2 $2 $3
    ${If} $2 == "${WINDOW_TITLE}"
      DetailPrint "Ending the running ${PRODUCT}"
      StrCpy $EndedCopy 1
      SendMessage $1 0x11 0 0x80000000 $0 /TIMEOUT=5000  ; WM_QUERYENDSESSION, log-off
      SendMessage $1 0x16 1 0x80000000 $0 /TIMEOUT=5000  ; WM_ENDSESSION
      StrCpy $4 0
      ${Do}
        IsWindow $1 0 ended
        Sleep 100
        IntOp $4 $4 + 1
      ${LoopUntil} $4 >= 50
      ended:
      StrCpy $1 0  ; the list of windows changed: from the start
    ${EndIf}
  ${Loop}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM emailClient.exe'
  Pop $0
  ${If} $0 == 0
    DetailPrint "${PRODUCT} did not end by itself and was stopped"
    StrCpy $EndedCopy 1
    Sleep 500
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPY ""
!insertmacro CLOSE_RUNNING_COPY "un."

; ---------------------------------------------------------------- install

; Whether this process may write where an installation for all users goes.
Function CanInstallForAllUsers
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    Push 1
  ${Else}
    Push 0
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 64
  StrCpy $AllUsers 0
  ; $LOCALAPPDATA names the common folder once the context is "all".
  SetShellVarContext current
  StrCpy $UserDir "$LOCALAPPDATA\Programs\${PRODUCT}"
  StrCpy $MachineDir "$PROGRAMFILES64\${PRODUCT}"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ${If} $AllUsers == 1
    Call CanInstallForAllUsers
    Pop $0
    ${If} $0 != 1
      MessageBox MB_ICONSTOP "Installing for all users needs administrator rights." /SD IDOK
      SetErrorLevel 5
      Quit
    ${EndIf}
  ${EndIf}
  Call ApplyScope
FunctionEnd

; Shell folders, install folder and registry root follow the scope. A folder
; given with /D wins.
Function ApplyScope
  ${If} $AllUsers == 1
    SetShellVarContext all
    ${If} $INSTDIR == $UserDir
      StrCpy $INSTDIR $MachineDir
    ${EndIf}
  ${Else}
    SetShellVarContext current
    ${If} $INSTDIR == $MachineDir
      StrCpy $INSTDIR $UserDir
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ScopePage
  !insertmacro MUI_HEADER_TEXT "Install for" "Who is going to use ${PRODUCT} on this PC?"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 0u 100% 12u "Only for me (no administrator rights needed)"
  Pop $1
  ${NSD_CreateLabel} 12u 13u -12u 24u "Into my own program folder. The settings and the log stay beside the program."
  Pop $2
  ${NSD_CreateRadioButton} 0 44u 100% 12u "For all users of this PC (administrators only)"
  Pop $AllUsersButton
  ${NSD_CreateLabel} 12u 57u -12u 24u "Into Program Files. Each user's settings and log go to %LOCALAPPDATA%\${PRODUCT}."
  Pop $2
  Call CanInstallForAllUsers
  Pop $0
  ${If} $0 != 1
    EnableWindow $AllUsersButton 0
  ${EndIf}
  ${If} $AllUsers == 1
    ${NSD_Check} $AllUsersButton
  ${Else}
    ${NSD_Check} $1
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ScopePageLeave
  ${NSD_GetState} $AllUsersButton $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call ApplyScope
FunctionEnd

Function DirectoryPre
  Call ApplyScope
FunctionEnd

Section "emailClient"
  SetOutPath "$INSTDIR"
  StrCpy $EndedCopy 0
  Call CloseRunningCopy
  File "${STAGE}\emailClient.exe"
  File "${STAGE}\emailClient.com"
  File "${STAGE}\blat.exe"
  File "${STAGE}\*.dll"
  SetOutPath "$INSTDIR\platforms"
  File "${STAGE}\platforms\*.dll"
  SetOutPath "$INSTDIR\styles"
  File "${STAGE}\styles\*.dll"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\emailClient.exe" "" \
    "$INSTDIR\emailClient.exe" 0 SW_SHOWNORMAL "" "${PRODUCT} in the notification area"

  ${If} $AllUsers == 1
    WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\emailClient.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallScope" "machine"
  ${Else}
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\emailClient.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallScope" "user"
  ${EndIf}
  ; The uninstall entry, in the scope's registry root (SHCTX).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "emailClient developers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\emailClient.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $EndedCopy == 1
  ${AndIf} $AllUsers == 0
    DetailPrint "Starting ${PRODUCT} again"
    Exec '"$INSTDIR\emailClient.exe"'
  ${EndIf}
SectionEnd

; -------------------------------------------------------------- uninstall

Function un.onInit
  SetRegView 64
  StrCpy $RemoveSettings 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveSettings 1
  ${EndIf}
  ; The installation's scope: an uninstaller in Program Files belongs to an
  ; installation for all users.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $AllUsers 1
    SetShellVarContext all
    Call un.CanInstallForAllUsers
    Pop $1
    ${If} $1 != 1
      MessageBox MB_ICONSTOP "${PRODUCT} was installed for all users: removing it needs administrator rights." /SD IDOK
      SetErrorLevel 5
      Quit
    ${EndIf}
  ${Else}
    StrCpy $AllUsers 0
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Function un.CanInstallForAllUsers
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    Push 1
  ${Else}
    Push 0
  ${EndIf}
FunctionEnd

Function un.SettingsPage
  !insertmacro MUI_HEADER_TEXT "Remove ${PRODUCT}" "The program is removed; its settings stay unless you tick the box."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 12u "Also remove the settings, the log file and the attachments"
  Pop $RemoveSettingsBox
  ${If} $RemoveSettings == 1
    ${NSD_Check} $RemoveSettingsBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.SettingsPageLeave
  ${NSD_GetState} $RemoveSettingsBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveSettings 1
  ${Else}
    StrCpy $RemoveSettings 0
  ${EndIf}
FunctionEnd

; The files the program writes into a data folder.
!macro RemoveDataFiles folder
  Delete "${folder}\emailClient.eIni"
  Delete "${folder}\emailClient.ini"
  Delete "${folder}\emailClient.not-read.ini"
  Delete "${folder}\emailClient.log"
  Delete "${folder}\emailClient.lock"
  Delete "${folder}\emailToken.txt"
  Delete "${folder}\EmailBody.txt"
  Delete "${folder}\LastBLAT_Email.bat"
  Delete "${folder}\tempParamsFile.tmp"
  Delete "${folder}\*.ezip"
  Delete "${folder}\*.zip"
!macroend

Section "Uninstall"
  Call un.CloseRunningCopy
  !include "${FILELIST}"
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\styles"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ${If} $AllUsers == 1
    DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"

  ${If} $RemoveSettings == 1
    !insertmacro RemoveDataFiles "$INSTDIR"
    ; The data folder of the user who removes it; other users' folders are
    ; theirs to remove.
    SetShellVarContext current
    !insertmacro RemoveDataFiles "$LOCALAPPDATA\${PRODUCT}"
    RMDir "$LOCALAPPDATA\${PRODUCT}"
  ${EndIf}
  ; Stays while settings are left in it.
  RMDir "$INSTDIR"
SectionEnd
