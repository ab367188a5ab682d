<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>MainWindow</name>
    <message>
        <source>?</source>
        <translation>?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>Confirm New PIN/Password:</source>
        <translation>Confirmez le nouveau code PIN/mot de passe:</translation>
    </message>
    <message>
        <source>Confirm the new PIN:</source>
        <translation>Confirmez le nouveau code PIN:</translation>
    </message>
    <message>
        <source>Confirm the new Password:</source>
        <translation>Confirmez le nouveau mot de passe:</translation>
    </message>
    <message>
        <source>Enter New PIN/Password:</source>
        <translation>Nouveau code PIN/mot de passe:</translation>
    </message>
    <message>
        <source>Enter Temporary PIN/Password:</source>
        <translation>Code PIN/mot de passe temporaire:</translation>
    </message>
    <message>
        <source>Enter a new PIN:</source>
        <translation>Entrez un nouveau code PIN:</translation>
    </message>
    <message>
        <source>Enter a new Password:</source>
        <translation>Entrez un nouveau mot de passe:</translation>
    </message>
    <message>
        <source>If that is the case, click &quot;I agree&quot;. Otherwise, click &quot;Cancel&quot; and contact Zorvak Customer Care</source>
        <translation>Si c&apos;est le cas, cliquez sur &quot;Je suis d&apos;accord&quot;. Sinon, cliquez sur &quot;Annuler&quot; et contactez Zorvak Customer Care.</translation>
    </message>
    <message>
        <source>Initial Text</source>
        <translation>Texte initial</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>Fenêtre principale</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>PIN:</source>
        <translation>Code PIN:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Mot de passe:</translation>
    </message>
    <message>
        <source>Please enter a new PIN and confirm.</source>
        <translation>Veuillez entrer un nouveau code PIN et le confirmer.</translation>
    </message>
    <message>
        <source>Please enter a new PIN on the PinPad reader and confirm.</source>
        <translation>Veuillez entrer un nouveau code PIN sur le lecteur PinPad et le confirmer.</translation>
    </message>
    <message>
        <source>Please enter a new password below and confirm.</source>
        <translation>Veuillez entrer un nouveau mot de passe ci-dessous et le confirmer.</translation>
    </message>
    <message>
        <source>Please enter your PIN below.</source>
        <translation>Veuillez entrer votre code PIN ci-dessous.</translation>
    </message>
    <message>
        <source>Please enter your PIN on the PinPad reader.</source>
        <translation>Veuillez entrer votre code PIN sur le lecteur PinPad.</translation>
    </message>
    <message>
        <source>Please enter your password below.</source>
        <translation>Veuillez entrer votre mot de passe ci-dessous.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN below.</source>
        <translation>Veuillez entrer votre code PIN temporaire ci-dessous.</translation>
    </message>
    <message>
        <source>Please enter your temporary PIN on the PinPad reader.</source>
        <translation>Veuillez entrer votre code PIN temporaire sur le lecteur PinPad.</translation>
    </message>
    <message>
        <source>Please enter your temporary password below.</source>
        <translation>Veuillez entrer votre mot de passe temporaire ci-dessous.</translation>
    </message>
    <message>
        <source>Please verify, without removing your card from the card reader, that the information displayed on your SmartCard corresponds to the information displayed on your screen.</source>
        <translation>Veuillez vérifier, sans retirer votre carte du lecteur, que les informations affichées sur votre SmartCard correspondent aux informations affichées à l&apos;écran.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious PIN such as &quot;123456&quot;. Never write down your PIN.</source>
        <translation>Remarque: n&apos;utilisez pas de code PIN évident comme &quot;123456&quot;. Ne notez jamais votre code PIN.</translation>
    </message>
    <message>
        <source>Remark: Do not use an obvious password such as &quot;123456&quot;. Never write down your password.</source>
        <translation>Remarque: n&apos;utilisez pas de mot de passe évident comme &quot;123456&quot;. Ne notez jamais votre mot de passe.</translation>
    </message>
    <message>
        <source>Temporary </source>
        <translation>Temporaire </translation>
    </message>
    <message>
        <source>To exit, press cancel on the reader.</source>
        <translation>Pour quitter, appuyez sur annuler sur le lecteur.</translation>
    </message>
    <message>
        <source>You may use letters, figures and symbols in your password.</source>
        <translation>Vous pouvez utiliser des lettres, des chiffres et des symboles dans votre mot de passe.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long.</source>
        <translation>Votre code PIN doit comporter de 6 à 8 chiffres.</translation>
    </message>
    <message>
        <source>Your PIN must be between 6 and 8 digits long. Only digits are allowed.</source>
        <translation>Votre code PIN doit comporter de 6 à 8 chiffres. Seuls les chiffres sont autorisés.</translation>
    </message>
    <message>
        <source>Your password must contain between 6 and 8 characters. The password is not case-sensitive.</source>
        <translation>Votre mot de passe doit comporter de 6 à 8 caractères. Le mot de passe ne tient pas compte des majuscules.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>More info</source>
        <translation>plus d&apos;info</translation>
    </message>
    <message>
        <source>Something went wrong.&lt;br&gt;Click the following link for more information (Error </source>
        <translation>Une erreur s&apos;est produite.&lt;br&gt;Cliquez sur le lien ci-dessous pour plus d&apos;informations (Error </translation>
    </message>
</context>
<context>
    <name>zorvak::ActivationProcess</name>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>Vérifiez la SmartCard</translation>
    </message>
</context>
<context>
    <name>zorvak::StateChangePassword</name>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>Une erreur technique nous a empêchés d&apos;activer votre SmartCard.</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Changer le mot de passe</translation>
    </message>
    <message>
        <source>Change Pin</source>
        <translation>Changer le code PIN</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Cliquez sur le lien suivant pour plus d&apos;informations.</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Contactez Zorvak Customer Care avant d&apos;essayer à nouveau</translation>
    </message>
    <message>
        <source>Please try again.</source>
        <translation>Veuillez réessayer.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long.</source>
        <translation>Veuillez réessayer. Le code PIN doit comporter de 6 à 8 chiffres.</translation>
    </message>
    <message>
        <source>Please try again. The PIN must be 6 to 8 digits long. Only digits are allowed.</source>
        <translation>Veuillez réessayer. Le code PIN doit comporter de 6 à 8 chiffres. Seuls les chiffres sont autorisés.</translation>
    </message>
    <message>
        <source>Please try again. The password must be 6 to 8 characters long.</source>
        <translation>Veuillez réessayer. Le mot de passe doit comporter de 6 à 8 caractères.</translation>
    </message>
    <message>
        <source>The PIN is empty or does&apos;t match. Please try again.</source>
        <translation>Le code PIN est vide ou ne correspond pas. Veuillez réessayer.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>L&apos;opération a été annulée.</translation>
    </message>
    <message>
        <source>The password is empty or doesn&apos;t match. Please try again.</source>
        <translation>Le mot de passe est vide ou ne correspond pas. Veuillez réessayer.</translation>
    </message>
    <message>
        <source>Your PIN could not be modified.</source>
        <translation>Votre code PIN n&apos;a pas pu être modifié.</translation>
    </message>
    <message>
        <source>Your password could not be modified.</source>
        <translation>Votre mot de passe n&apos;a pas pu être modifié.</translation>
    </message>
    <message>
        <source>retries left</source>
        <translation>tentatives restantes</translation>
    </message>
</context>
<context>
    <name>zorvak::StateCheckConfig</name>
    <message>
        <source>...Please connect reader to your computer...</source>
        <translation>...Veuillez connecter le lecteur à votre ordinateur...</translation>
    </message>
    <message>
        <source>...Please insert your SmartCard...</source>
        <translation>...Veuillez insérer votre SmartCard...</translation>
    </message>
    <message>
        <source>Check Configuration</source>
        <translation>Vérifier la configuration</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>L&apos;opération a été annulée.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateError</name>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Réessayer</translation>
    </message>
    <message>
        <source>To retry activating your SmartCard, press &quot;Retry&quot;. To exit, press &quot;Cancel&quot;.</source>
        <translation>Pour réessayer d&apos;activer votre SmartCard, appuyez sur &quot;Réessayer&quot;. Pour quitter, appuyez sur &quot;Annuler&quot;.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateIdentify</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Patientez s&apos;il vous plaît...</translation>
    </message>
    <message>
        <source>/%1</source>
        <translation>/%1</translation>
    </message>
    <message>
        <source>A technical error prevented us from activating your SmartCard.</source>
        <translation>Une erreur technique nous a empêchés d&apos;activer votre SmartCard.</translation>
    </message>
    <message>
        <source>Click the following link for more information.</source>
        <translation>Cliquez sur le lien suivant pour plus d&apos;informations.</translation>
    </message>
    <message>
        <source>Click the following link to request a new SmartCard</source>
        <translation>Cliquez sur le lien suivant pour demander une nouvelle SmartCard</translation>
    </message>
    <message>
        <source>Identification</source>
        <translation>Identification</translation>
    </message>
    <message>
        <source>Identify</source>
        <translation>Identification</translation>
    </message>
    <message>
        <source>Please contact Zorvak Customer Care before trying again</source>
        <translation>Contactez Zorvak Customer Care avant d&apos;essayer à nouveau</translation>
    </message>
    <message>
        <source>Retries left: %1</source>
        <translation>Tentatives restantes: %1</translation>
    </message>
    <message>
        <source>The PIN is incorrect.</source>
        <translation>Le code PIN est incorrect.</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>L&apos;opération a été annulée.</translation>
    </message>
    <message>
        <source>The password is incorrect.</source>
        <translation>Le mot de passe est incorrect.</translation>
    </message>
    <message>
        <source>You can now use your SmartCard.</source>
        <translation>Vous pouvez maintenant utiliser votre SmartCard.</translation>
    </message>
    <message>
        <source>You entered the wrong PIN/Password too many times.</source>
        <translation>Vous avez entré un code PIN/mot de passe erroné trop de fois.</translation>
    </message>
    <message>
        <source>Your SmartCard is already activated.</source>
        <translation>Votre SmartCard est déjà activée.</translation>
    </message>
    <message>
        <source>Your card has been blocked. You must request a new card.</source>
        <translation>Votre carte a été bloquée. Vous devez demander une nouvelle carte.</translation>
    </message>
</context>
<context>
    <name>zorvak::StateRemoveCard</name>
    <message>
        <source> You have successfully activated your SmartCard!</source>
        <translation> Vous avez activé votre SmartCard avec succès!</translation>
    </message>
    <message>
        <source>...Please remove your card...</source>
        <translation>...Veuillez retirer votre carte...</translation>
    </message>
    <message>
        <source>Congratulations</source>
        <translation>Félicitations</translation>
    </message>
    <message>
        <source>Remove the SmartCard</source>
        <translation>Retirez la SmartCard</translation>
    </message>
</context>
<context>
    <name>zorvak::StateSplashScreen</name>
    <message>
        <source>...Please wait...</source>
        <translation>...Patientez s&apos;il vous plaît...</translation>
    </message>
    <message>
        <source>Kindler Tool</source>
        <translation>Kindler Tool</translation>
    </message>
</context>
<context>
    <name>zorvak::StateVerifyCardInfo</name>
    <message>
        <source>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;YOUR CARD IS NOT ACTIVATED!&lt;/b&gt; There was an error.</source>
        <translation>&lt;b style=&apos;color:red;font-weight:bold&apos;&gt;VOTRE CARTE N&apos;EST PAS ACTIVÉE!&lt;/b&gt; Une erreur s&apos;est produite.</translation>
    </message>
    <message>
        <source>Click the following link for more information</source>
        <translation>Cliquez sur le lien suivant pour plus d&apos;informations</translation>
    </message>
    <message>
        <source>I agree</source>
        <translation>Je suis d&apos;accord</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>L&apos;opération a été annulée.</translation>
    </message>
    <message>
        <source>Verify Info</source>
        <translation>Vérifier les informations</translation>
    </message>
    <message>
        <source>Verify the SmartCard</source>
        <translation>Vérifiez la SmartCard</translation>
    </message>
</context>
</TS>
